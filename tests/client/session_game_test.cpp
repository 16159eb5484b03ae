// Seven player sessions and an observer play whole games against a small in-process server built on
// the game code: the server checks every SUB against its own position, adjudicates, and sends the
// ORD, SCO and NOW texts of the game code, while each session keeps its own copy of the game loaded
// from those texts. The process-wide game state is swapped in for whichever party acts, so the server
// and every client each see a state of their own, as separate processes would.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bot_session.h"
#include "client_test_support.h"
#include "game_context.h"
#include "syntax_check.h"
#include "syntax_rules.h"
#include "unit_text.h"

namespace arbitrix::bot::test {
namespace {

// One party in the game. session is the bot under test and game is its own state, made current
// through Acting while the session runs. inbox holds server messages not yet handed to the
// session. The flags and power are the server's bookkeeping, and power stays -1 until start()
// assigns it.
struct Client {
    explicit Client(BotConfig config) : session(std::move(config)) {}
    BotSession session;
    GameContext game;
    std::deque<TokenSeq> inbox;
    bool player = false;
    bool joined = false;
    bool ready = false;
    int power = -1;
};

// The server's side, run with the server's context acting.
class MiniServer {
public:
    // Keeps the Variant by reference, so the caller's Variant must outlive the server.
    MiniServer(const Variant& v, int players) : variant_(v), players_(players) {}

    std::vector<std::unique_ptr<Client>> clients;
    bool over = false;
    int turns = 0;
    int solo = -1;

    // Must run with the server's context acting, since the SUB checks and start() read and change
    // the process-wide game.
    void handle(std::size_t id, const TokenSeq& m) {
        Client& c = *clients[id];
        const Token cmd = m.first_token();
        if (cmd == NME) {
            // NME and OBS get the same YES and MAP answers; only NME marks the client as a player,
            // which is what gets it a power in start().
            c.player = c.joined = true;
            c.inbox.push_back(TokenSeq(YES) & m);
            c.inbox.push_back(msg_text("MAP ( 'standard' )"));
        } else if (cmd == OBS) {
            c.joined = true;
            c.inbox.push_back(TokenSeq(YES) & m);
            c.inbox.push_back(msg_text("MAP ( 'standard' )"));
        } else if (cmd == MDF) {
            c.inbox.push_back(variant_.mdf);
        } else if (cmd == YES && m.get_submessage(1).first_token() == MAP) {
            c.ready = true;
            int ready = 0;
            for (const auto& other : clients) ready += other->player && other->ready ? 1 : 0;
            // Observers' acknowledgements are not counted. The game starts when the number of
            // ready players reaches players_.
            if (ready == players_) start();
        } else if (cmd == SUB) {
            std::vector<Token> notes(static_cast<std::size_t>(m.submessage_count()));
            // A nonzero result fails the test and returns from handle. There is one note per
            // order: order i (submessage 0 is the SUB token) takes notes[i - 1].
            ASSERT_EQ(check_sub_orders(game, m, c.power, notes), -1);
            for (int i = 1; i < m.submessage_count(); ++i)
                c.inbox.push_back((TokenSeq(THX) & m.get_submessage(i)) &
                                  TokenSeq(notes[static_cast<std::size_t>(i - 1)]));
            if (!orders_complete(game, c.power)) c.inbox.push_back(TokenSeq(MIS));
            // Any SUB may complete the last outstanding power, which triggers adjudication right
            // away.
            check_all_ready();
        } else if (cmd == GOF || cmd == DRW) {
            c.inbox.push_back(TokenSeq(YES) & m);
        } else {
            ADD_FAILURE() << "the server does not expect " << m.to_text();
        }
    }

    // Setting over stops check_all_ready from adjudicating again. OFF then goes to every joined
    // client.
    void end() {
        over = true;
        broadcast(TokenSeq(OFF));
    }

private:
    static TokenSeq msg_text(const std::string& text) {
        TokenSeq s;
        s.set_from_text(text);
        return s;
    }

    // Clients that have not yet sent NME or OBS receive nothing.
    void broadcast(const TokenSeq& m) {
        for (auto& c : clients)
            if (c->joined) c->inbox.push_back(m);
    }

    // Powers go to the players in client order, skipping the observer, so with the observer at
    // index 3 the client at index 4 gets power 3. Each player's number is 100 plus its power; the
    // observer gets UNO and 0. started_ is set last, so SUBs that arrive before the start never
    // adjudicate.
    void start() {
        ASSERT_EQ(set_map_from_mdf(game, variant_.mdf), -1);
        ASSERT_EQ(set_centres_from_sco(game, variant_.sco), -1);
        ASSERT_EQ(set_position_from_now(game, variant_.now), -1);
        set_order_checking(game, true, false);
        int next = 0;
        const TokenSeq options = msg_text("( LVL 0 )");
        for (auto& c : clients) {
            if (c->player) {
                c->power = next++;
                c->inbox.push_back((
                    ((TokenSeq(HLO) & TokenSeq(power_token(c->power))) & TokenSeq(Token::from_number(100 + c->power))) &
                    options));
            } else {
                c->inbox.push_back(((TokenSeq(HLO) & TokenSeq(UNO)) & TokenSeq(Token::from_number(0))) & options);
            }
        }
        broadcast(build_sco());
        broadcast(build_now());
        started_ = true;
    }

    // Adjudicates only when every power's orders are complete. The ORD results go out, the results
    // are applied, and when apply_results returns true a fresh SCO follows along with a recount
    // for a solo. With 34 centres, 34 / 2 = 17, so a power needs 18 for a solo. Each call ends
    // with NOW and one more turn.
    void check_all_ready() {
        if (!started_ || over) return;
        for (int p = 0; p < game.power_count; ++p)
            if (!orders_complete(game, p)) return;
        adjudicate(game);
        std::vector<TokenSeq> results;
        build_phase_results(game, results);
        for (const TokenSeq& r : results) broadcast(r);
        if (apply_results(game)) {
            broadcast(build_sco());
            int centres = 0;
            std::map<int, int> held;
            for (int p = 0; p < game.province_count; ++p) {
                const Province& prov = game.province_table[static_cast<std::size_t>(p)];
                if (!prov.supply_centre) continue;
                ++centres;
                if (prov.owner.category() == CAT_POWER) ++held[prov.owner.index()];
            }
            for (const auto& [power, n] : held)
                if (n > centres / 2) solo = power;
        }
        if (solo >= 0) broadcast(TokenSeq(SLO) & TokenSeq(power_token(solo)));
        broadcast(build_now());
        ++turns;
    }

    // Lists units power by power in power order, with each power's board units before its
    // dislodged ones, after the turn.
    static TokenSeq build_now() {
        std::vector<TokenSeq> lists(static_cast<std::size_t>(game.power_count));
        for (const auto& [p, u] : game.units_on_board)
            lists[static_cast<std::size_t>(u.power)] = lists[static_cast<std::size_t>(u.power)] + unit_message(game, u);
        for (const auto& [p, u] : game.dislodged_units)
            lists[static_cast<std::size_t>(u.power)] =
                lists[static_cast<std::size_t>(u.power)] + dislodged_unit_message(game, u);
        TokenSeq now = TokenSeq(NOW) + turn_message(game);
        for (const TokenSeq& l : lists) now = now + l;
        return now;
    }

    // Powers without centres are left out, and unowned centres come last under UNO; each group is
    // bracketed onto the SCO.
    static TokenSeq build_sco() {
        std::vector<TokenSeq> lists(static_cast<std::size_t>(game.power_count));
        TokenSeq unowned;
        for (int p = 0; p < game.province_count; ++p) {
            const Province& prov = game.province_table[static_cast<std::size_t>(p)];
            if (!prov.supply_centre) continue;
            if (prov.owner.category() == CAT_POWER)
                lists[prov.owner.index()] = lists[prov.owner.index()] + prov.token;
            else
                unowned = unowned + prov.token;
        }
        TokenSeq sco(SCO);
        for (std::size_t i = 0; i < lists.size(); ++i)
            if (lists[i].length() > 0) sco = sco & (TokenSeq(power_token(static_cast<int>(i))) + lists[i]);
        if (unowned.length() > 0) sco = sco & (TokenSeq(UNO) + unowned);
        return sco;
    }

    const Variant& variant_;
    int players_;
    bool started_ = false;
};

class SessionGame : public ClientTest {};

TEST_F(SessionGame, SevenPlayersAndAnObserverPlayYearsAgainstTheGameCode) {
    const Variant variant = read_variant("standard");
    SyntaxRuleTable grammar;
    ASSERT_TRUE(grammar.load_file(std::string(ARBITRIX_DATA_DIR) + "/server_language.txt").ok);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        game = GameState{};
        GameContext server_game;
        MiniServer server(variant, 7);
        for (int i = 0; i < 8; ++i) {
            BotConfig c;
            c.name = "bot" + std::to_string(i);
            c.seed = seed * 100 + static_cast<std::uint32_t>(i);
            // The observer sits among the players, so power numbers and client indices differ from
            // index 3 on.
            c.observer = i == 3;  // the observer joins among the players
            c.draw_after_year = 1906;
            server.clients.push_back(std::make_unique<Client>(c));
        }
        // Every client introduces itself, then messages flow until the game has run six years.
        // Every message passes the server's syntax rules: at the game's press level from a player, at
        // level -1 from everyone else.
        auto deliver = [&](std::size_t id, const std::vector<TokenSeq>& out) {
            // The server's context acts while each message is checked and handled. A player is
            // checked at press level 0, which the LVL 0 in HLO announces, and anyone else at -1.
            Acting acting(server_game);
            for (const TokenSeq& m : out) {
                const int level = server.clients[id]->player ? 0 : -1;
                EXPECT_EQ(check_message_syntax(m, grammar, level), -1) << m.to_text();
                server.handle(id, m);
            }
        };
        for (std::size_t id = 0; id < server.clients.size(); ++id) {
            Client& c = *server.clients[id];
            std::vector<TokenSeq> out;
            {
                Acting acting(c.game);
                out = c.session.on_ready(variant.names);
            }
            deliver(id, out);
        }
        bool busy = true;
        // Each round gives every client its whole inbox in its own context, then delivers its
        // replies. The loop ends on a round with all inboxes empty, after 10000 rounds, or on a
        // failure.
        for (int round = 0; busy && round < 10000 && !HasFailure(); ++round) {
            busy = false;
            for (std::size_t id = 0; id < server.clients.size(); ++id) {
                Client& c = *server.clients[id];
                if (c.inbox.empty()) continue;
                busy = true;
                std::vector<TokenSeq> out;
                {
                    Acting acting(c.game);
                    while (!c.inbox.empty()) {
                        std::vector<TokenSeq> answer = c.session.on_message(c.inbox.front());
                        c.inbox.pop_front();
                        out.insert(out.end(), answer.begin(), answer.end());
                    }
                }
                deliver(id, out);
            }
            if (!server.over) {
                Acting acting(server_game);
                // Once the server's year reaches 1907 or a solo is seen, OFF goes out. Later
                // rounds only drain the resulting replies, since check_all_ready no longer
                // adjudicates.
                if (game.current_year >= 1907 || server.solo >= 0) server.end();
            }
        }
        EXPECT_FALSE(busy) << "the game did not come to an end";
        // Six years with at least a Spring and a Fall phase each gives more than 12 adjudications.
        EXPECT_GT(server.turns, 6 * 2);
        for (const auto& c : server.clients) {
            EXPECT_EQ(c->session.status(), BotSession::Status::Finished) << c->session.failure();
            EXPECT_TRUE(c->session.notes().empty());
            // Each session sees the NOW sent by start() plus one NOW per adjudication.
            EXPECT_EQ(c->session.turns_seen(), server.turns + 1);
            if (c->player) {
                EXPECT_GT(c->session.orders_sent(), 0);
            }
        }
    }
}

TEST_F(SessionGame, AReclaimingClientsMessagesPassTheGrammar) {
    const Variant variant = read_variant("standard");
    SyntaxRuleTable grammar;
    ASSERT_TRUE(grammar.load_file(std::string(ARBITRIX_DATA_DIR) + "/server_language.txt").ok);
    BotConfig c;
    c.reclaim = true;
    c.reclaim_power = TUR;
    c.reclaim_passcode = 8191;
    BotSession s(c);
    std::vector<TokenSeq> sent = s.on_ready(variant.names);
    // Answers the first message sent with YES, which draws the session's follow-up requests; all 5
    // messages are then checked at level -1, as from a non-player.
    const std::vector<TokenSeq> asks = s.on_message(TokenSeq(YES) & sent.at(0));
    sent.insert(sent.end(), asks.begin(), asks.end());
    ASSERT_EQ(sent.size(), 5u);
    for (const TokenSeq& m : sent) EXPECT_EQ(check_message_syntax(m, grammar, -1), -1) << m.to_text();
}

}  // namespace
}  // namespace arbitrix::bot::test
