/*
 * Drives one test client through a game with a server: on_ready starts it, and each later server
 * message goes to on_message, which returns the messages to send back. The session moves through
 * stages from Connecting to InGame (introduction, map, MDF, HLO, then centres and position) and
 * fails on any message out of that order, unless a tolerated race during catch-up is recorded as a
 * note. Messages that await a YES or REJ sit in pending_, submissions in pending_subs_ and their
 * orders in pending_orders_, so every answer is matched against what was sent and the turn count
 * at sending. Each new turn's NOW plays the turn: a draw, press, a SUB and GOF. A turn listed in
 * hold_at waits for release() instead. Status ends as Finished on OFF or Failed at the first
 * failure, which is the only one kept.
 */
#include "bot_session.h"

#include <algorithm>
#include <utility>

#include "order_generator.h"
#include "wire.h"

namespace arbitrix::bot {

namespace {

// Wraps a plain string as text tokens, for the name, version and map name fields.
TokenSeq text_seq(const std::string& text) {
    TokenSeq seq;
    seq.set_text(text);
    return seq;
}

// The characters of a run of text tokens; other tokens are skipped.
std::string text_of(const TokenSeq& seq) {
    std::string out;
    // Loops over every token, so the characters of several text runs are joined with nothing
    // between them.
    for (std::int32_t i = 0; i < seq.length(); ++i)
        if (seq[i].is_text()) out.push_back(seq[i].text_char());
    return out;
}

// The season token's text is directly followed by the year's digits with no space between; it is
// used only inside notes and failure messages.
std::string turn_text(const Turn& turn) { return TokenSeq(turn.season).to_text() + std::to_string(turn.year); }

// ( season year ) as a Turn; false when the element is not that.
bool read_turn(const TokenSeq& element, Turn& turn) {
    // Exactly two tokens, a season and then a number; the Turn constructor takes the year first
    // and the season second.
    if (element.length() != 2 || element[0].category() != CAT_SEASON || !element[1].is_number()) return false;
    turn = Turn(element[1].number(), element[0]);
    return true;
}

}  // namespace

// The final "?" is reached only by a value outside the three enumerators.
const char* to_string(BotSession::Status status) {
    switch (status) {
        case BotSession::Status::Running:
            return "running";
        case BotSession::Status::Finished:
            return "finished";
        case BotSession::Status::Failed:
            return "failed";
    }
    return "?";
}

// Orders and press draw from separate engines, so drawing a press recipient never shifts the order
// generator's sequence. The press seed is the config seed XORed with a constant. turn_ is a
// placeholder that position_loaded_ keeps from being read before the first NOW.
BotSession::BotSession(BotConfig config)
    : config_(std::move(config)), rng_(config_.seed), press_rng_(config_.seed ^ 0x9E3779B9u), turn_(0, Token()) {
    // on_now walks hold_at with a single forward index, next_hold_, so the entries must be
    // ascending or later holds would be skipped.
    std::sort(config_.hold_at.begin(), config_.hold_at.end());
}

// Empty until a NOW has loaded a position.
std::string BotSession::turn_name() const { return position_loaded_ ? turn_text(turn_) : std::string(); }

// Ends a hold and plays the held turn, unless the session has stopped or the game is over; with no
// hold in place it returns an empty list, so a second call sends nothing.
std::vector<TokenSeq> BotSession::release() {
    std::vector<TokenSeq> out;
    if (!holding_) return out;
    holding_ = false;
    if (status_ == Status::Running && !game_over_) play_turn(out);
    return out;
}

// Only the first failure is kept, and nothing is recorded once the session has Finished, so
// failure_ names the earliest cause.
void BotSession::fail(const std::string& why) {
    if (status_ != Status::Running) return;
    status_ = Status::Failed;
    failure_ = why;
}

void BotSession::note(const std::string& what) { notes_.push_back(what); }

// Messages that await a YES or REJ record turns_seen_ at sending, for late() to judge against; the
// zero order count matters only for SUB entries, which are not stored through this path.
void BotSession::send(std::vector<TokenSeq>& out, const TokenSeq& message, bool expects_answer) {
    if (expects_answer) pending_.push_back({message, turns_seen_, 0});
    out.push_back(message);
}

// Must come exactly once, before any game message. It picks one introduction: IAM with the
// reclaimed power and passcode, OBS, or NME with name and version. Each is sent expecting an
// answer, so its YES moves the stage on.
std::vector<TokenSeq> BotSession::on_ready(const std::vector<std::pair<Token, std::string>>& names) {
    std::vector<TokenSeq> out;
    if (stage_ != Stage::Connecting) {
        fail("a second representation message");
        return out;
    }
    apply_representation_names(names);
    stage_ = Stage::Introduced;
    if (config_.reclaim) {
        send(out,
             (TokenSeq(IAM) & TokenSeq(config_.reclaim_power)) & TokenSeq(Token::from_number(config_.reclaim_passcode)),
             true);
    } else if (config_.observer) {
        // An observer may join a game that runs, or one that starts while it joins: the game's
        // broadcasts can come before its HLO, and are left to what follows the map's acceptance.
        catching_up_ = true;
        send(out, TokenSeq(OBS), true);
    } else {
        send(out, (TokenSeq(NME) & text_seq(config_.name)) & text_seq(config_.version), true);
    }
    return out;
}

// A close after OFF or after an earlier failure is ignored.
void BotSession::on_closed(const std::string& why) {
    if (status_ == Status::Running) fail("the connection ended before OFF: " + why);
}

std::vector<TokenSeq> BotSession::on_message(const TokenSeq& message) {
    std::vector<TokenSeq> out;
    if (status_ != Status::Running) return out;
    // Checked before first_token() is read, so an empty message cannot reach the dispatch.
    if (message.length() < 1) {
        fail("an empty game message");
        return out;
    }
    if (stage_ == Stage::Connecting) {
        fail("a game message before the representation message: " + message.to_text());
        return out;
    }
    const Token command = message.first_token();
    // OFF ends the session from any stage past Connecting and sends no reply; every later message
    // is then dropped by the status check above.
    if (command == OFF) {
        status_ = Status::Finished;
    } else if (command == YES) {
        on_yes(message, out);
    } else if (command == REJ) {
        on_rej(message);
    } else if (command == MAP) {
        on_map(message, out);
    } else if (command == MDF) {
        on_mdf(message, out);
    } else if (command == HLO) {
        on_hlo(message);
    } else if (command == SCO) {
        on_sco(message);
    } else if (command == NOW) {
        on_now(message, out);
    } else if (command == ORD) {
        on_ord(message);
    } else if (command == THX) {
        on_thx(message);
    } else if (command == MIS) {
        on_mis(message);
    } else if (command == SLO || command == DRW) {
        // An end of game is only noted while catching up, fails before the game started otherwise,
        // and in all three cases sets game_over_, which stops further orders, draws and answers to
        // proposals.
        if (catching_up_ && stage_ != Stage::InGame) {
            note("the end of the game before the position: " + message.to_text());
        } else if (stage_ != Stage::InGame) {
            fail("the end of a game that has not started: " + message.to_text());
        }
        game_over_ = true;
    } else if (command == HUH || command == PRN) {
        fail("the server could not read a message: " + message.to_text());
    } else if (command == FRM) {
        on_frm(message, out);
    } else if (command == OUT) {
        // OUT must name a recipient of press still pending. A CCD is first tried the same way and,
        // if it matches nothing, falls through to the status case below.
        if (!on_unreachable(message)) fail("OUT for no press this client sent: " + message.to_text());
    } else if (command == CCD && on_unreachable(message)) {
        // A recipient of press that has left: nothing was relayed.
    } else if (command == ADM || command == CCD || command == TME) {
        // Status lines, departures and time notices need no answer.
    } else if (command == NOT && message.get_submessage(1).length() > 0 &&
               (message.get_submessage(1).first_token() == CCD || message.get_submessage(1).first_token() == TME)) {
        // A power came back; the clock was paused.
    } else {
        // Any command not listed above, including a NOT without CCD or TME, ends the session.
        fail("an unexpected message: " + message.to_text());
    }
    return out;
}

// The accepted message must equal, in full, one that is still pending; the first equal entry is
// taken.
void BotSession::on_yes(const TokenSeq& message, std::vector<TokenSeq>& out) {
    const TokenSeq accepted = message.get_submessage(1);
    auto it = pending_.begin();
    while (it != pending_.end() && !(it->message == accepted)) ++it;
    // Only a SND missing from pending_ is looked up among the press that on_unreachable moved
    // aside, and each such entry absorbs a single YES.
    if (it == pending_.end() && accepted.first_token() == SND) {
        // Press whose recipient's departure (CCD) came first: it was relayed before the departure.
        auto unreached = unreachable_.begin();
        while (unreached != unreachable_.end() && !(*unreached == accepted)) ++unreached;
        if (unreached != unreachable_.end()) {
            unreachable_.erase(unreached);
            note("press relayed to a power that has left since: " + message.to_text());
            return;
        }
    }
    // Reached both for a non-SND and for a SND found in neither list.
    if (it == pending_.end()) {
        fail("a YES for nothing this client sent: " + message.to_text());
        return;
    }
    // GOF, DRW and SND acceptances only clear their entry; the introductions below also move the
    // stage on.
    pending_.erase(it);
    const Token what = accepted.first_token();
    if (what == NME || what == OBS) {
        if (stage_ != Stage::Introduced) {
            fail("a YES to the introduction out of turn: " + message.to_text());
            return;
        }
        stage_ = Stage::AwaitingMap;
    } else if (what == IAM) {
        if (stage_ != Stage::Introduced) {
            fail("a YES to IAM out of turn: " + message.to_text());
            return;
        }
        // A reclaiming client is sent nothing more: it asks for the map, its HLO and the position.
        stage_ = Stage::AwaitingHlo;
        // Catch-up mode turns SCO, NOW, ORD and end-of-game messages that cross these requests
        // into notes instead of failures.
        catching_up_ = true;
        out.push_back(TokenSeq(MDF));
        out.push_back(TokenSeq(HLO));
        out.push_back(TokenSeq(SCO));
        out.push_back(TokenSeq(NOW));
    }
}

void BotSession::on_rej(const TokenSeq& message) {
    const TokenSeq refused = message.get_submessage(1);
    // A refused SUB must be the oldest outstanding one, because submissions are answered in the
    // order they were sent.
    if (refused.first_token() == SUB) {
        if (pending_subs_.empty() || !(pending_subs_.front().message == refused)) {
            fail("a REJ of a SUB this client did not send: " + message.to_text());
            return;
        }
        const Pending sub = pending_subs_.front();
        pending_subs_.pop_front();
        // Drops that SUB's orders from the front of pending_orders_, up to its remaining count, so
        // later THX messages line up with the next SUB.
        for (int i = 0; i < sub.orders && !pending_orders_.empty(); ++i) pending_orders_.pop_front();
        // late() judges the refusal by the turn count recorded when the SUB was sent; only a
        // refusal that late() accepts is noted instead of failed.
        if (!late(sub.turn_count)) {
            fail("the server refused legal orders: " + message.to_text());
            return;
        }
        note("orders refused after the turn had moved on: " + message.to_text());
        return;
    }
    auto it = pending_.begin();
    while (it != pending_.end() && !(it->message == refused)) ++it;
    if (it == pending_.end()) {
        fail("a REJ of nothing this client sent: " + message.to_text());
        return;
    }
    const Pending rejected = *it;
    pending_.erase(it);
    const Token what = refused.first_token();
    // A refused GOF or draw is tolerated only when late() accepts its sending turn count.
    if ((what == GOF || what == DRW) && late(rejected.turn_count)) {
        note("refused after the turn had moved on: " + message.to_text());
        return;
    }
    // Press may be refused in the last seconds before a deadline, or in a season the turn moved on to.
    if (what == SND && (press_time_limit_ || late(rejected.turn_count))) {
        note("press refused: " + message.to_text());
        return;
    }
    // Every other refusal, including an introduction, ends the session.
    fail("the server refused: " + message.to_text());
}

void BotSession::on_map(const TokenSeq& message, std::vector<TokenSeq>& out) {
    if (stage_ != Stage::AwaitingMap) {
        fail("MAP out of turn: " + message.to_text());
        return;
    }
    // Only the text tokens of the map name are kept.
    const std::string name = text_of(message.get_submessage(1));
    // A map already loaded under the same name is accepted at once without asking for its MDF
    // again.
    if (map_loaded_ && name == map_name_) {
        out.push_back(TokenSeq(YES) & (TokenSeq(MAP) & text_seq(map_name_)));
        stage_ = Stage::AwaitingHlo;
        return;
    }
    map_name_ = name;
    // Cleared so that a failed MDF load leaves no old map counted as loaded.
    map_loaded_ = false;
    out.push_back(TokenSeq(MDF));
    stage_ = Stage::AwaitingMdf;
}

void BotSession::on_mdf(const TokenSeq& message, std::vector<TokenSeq>& out) {
    // Besides the normal path after MAP, a reclaiming client receives the MDF it asked for in
    // on_yes while already awaiting its HLO, as long as no map is loaded.
    const bool reclaiming = config_.reclaim && stage_ == Stage::AwaitingHlo && !map_loaded_;
    if (stage_ != Stage::AwaitingMdf && !reclaiming) {
        fail("MDF out of turn");
        return;
    }
    // The game state is rebuilt from scratch so that nothing from an earlier map survives.
    game = GameState{};
    // -1 means success; any other value is the index of the token where loading stopped, which is
    // reported.
    const int r = set_map_from_mdf(game, message);
    if (r != -1) {
        fail("the map does not load: error at token " + std::to_string(r));
        return;
    }
    set_order_checking(game, true, false);
    map_loaded_ = true;
    // The reclaiming client sends no map acceptance and stays in AwaitingHlo.
    if (reclaiming) return;
    out.push_back(TokenSeq(YES) & (TokenSeq(MAP) & text_seq(map_name_)));
    stage_ = Stage::AwaitingHlo;
}

void BotSession::on_hlo(const TokenSeq& message) {
    // An observer's YES ( MAP ) may cross the game's start: the server then sends the observer's HLO,
    // the centres and the position at the start and again when it takes the acceptance. Before the
    // map is accepted they are left to the ones that follow it; a repeat of the HLO is taken once.
    const bool observer = config_.observer && !config_.reclaim;
    const bool map_unaccepted =
        stage_ == Stage::Introduced || stage_ == Stage::AwaitingMap || stage_ == Stage::AwaitingMdf;
    // The first observer case: an UNO HLO arriving before the map is accepted is noted once and
    // otherwise ignored.
    if (observer && map_unaccepted && !extra_hlo_seen_ && message.get_submessage(1) == TokenSeq(UNO)) {
        note("the game started before the map was accepted: " + message.to_text());
        extra_hlo_seen_ = true;
        return;
    }
    // The second observer case: after entering the game, an HLO identical to the one stored is
    // noted once.
    if (observer && stage_ == Stage::InGame && !extra_hlo_seen_ && message == hlo_) {
        note("the HLO again: the map was accepted as the game started");
        extra_hlo_seen_ = true;
        return;
    }
    if (stage_ != Stage::AwaitingHlo) {
        fail("HLO out of turn: " + message.to_text());
        return;
    }
    const TokenSeq power = message.get_submessage(1);
    const TokenSeq passcode = message.get_submessage(2);
    // HLO ( power ) ( passcode ) ( options ) makes four submessages; the power and the passcode
    // must each be a single token, and the passcode a number.
    if (message.submessage_count() != 4 || power.length() != 1 || passcode.length() != 1 || !passcode[0].is_number()) {
        fail("an HLO of the wrong form: " + message.to_text());
        return;
    }
    const Token p = power[0];
    const bool observer_hlo = p == UNO;
    // An observer must get UNO and a player a power token; a reclaiming client must get exactly
    // the power it asked for.
    if (config_.observer != observer_hlo || (!observer_hlo && p.category() != CAT_POWER) ||
        (config_.reclaim && p != config_.reclaim_power)) {
        fail("an HLO for another role: " + message.to_text());
        return;
    }
    if (!observer_hlo && p.index() >= game.power_count) {
        fail("an HLO for a power the map does not have: " + message.to_text());
        return;
    }
    // Kept so that the observer's repeated HLO can be recognised by full equality.
    hlo_ = message;
    power_ = p;
    passcode_ = passcode[0].number();
    const TokenSeq options = message.get_submessage(3);
    // An ( LVL n ) option sets the press level. Any PTL option sets press_time_limit_, which lets
    // refused press pass as a note in on_rej.
    for (std::int32_t i = 0; i < options.submessage_count(); ++i) {
        const TokenSeq option = options.get_submessage(i);
        if (option.length() == 2 && option[0] == LVL && option[1].is_number()) press_level_ = option[1].number();
        if (option.length() >= 1 && option[0] == PTL) press_time_limit_ = true;
    }
    stage_ = Stage::InGame;
}

void BotSession::on_sco(const TokenSeq& message) {
    if (catching_up_ && stage_ != Stage::InGame) {
        note("SCO before the HLO: left to the one that follows it");
        return;
    }
    if (stage_ != Stage::InGame) {
        fail("SCO before HLO");
        return;
    }
    // Same -1 success convention as the map loader.
    const int r = set_centres_from_sco(game, message);
    if (r != -1) {
        fail("the supply centres do not load: error at token " + std::to_string(r) + " of " + message.to_text());
        return;
    }
    centres_loaded_ = true;
}

void BotSession::on_now(const TokenSeq& message, std::vector<TokenSeq>& out) {
    if (catching_up_ && (stage_ != Stage::InGame || !centres_loaded_)) {
        note("NOW before the HLO and SCO: left to the one that follows them");
        return;
    }
    if (stage_ != Stage::InGame || !centres_loaded_) {
        fail("NOW before HLO and SCO");
        return;
    }
    Turn turn;
    if (!read_turn(message.get_submessage(1), turn)) {
        fail("a NOW without its turn: " + message.to_text());
        return;
    }
    // A NOW older than the current turn fails; an equal one reloads the position without playing
    // the turn again.
    if (position_loaded_ && turn < turn_) {
        fail("NOW of " + turn_text(turn) + " after " + turn_text(turn_));
        return;
    }
    const bool new_turn = !position_loaded_ || turn_ < turn;
    const int r = set_position_from_now(game, message);
    if (r != -1) {
        fail("the position does not load: error at token " + std::to_string(r) + " of " + message.to_text());
        return;
    }
    position_loaded_ = true;
    catching_up_ = false;
    prepare_adjustments_from_position();
    // Catch-up ends with the first position that loads, even a repeated one.
    if (!new_turn) return;  // the same turn again (an answer to NOW): its orders are already in
    // Before moving on, the ORD count for the finished turn must equal what results_due()
    // predicted when that turn began; the check is skipped while results_due_ is negative.
    if (results_due_ >= 0 && results_this_turn_ != results_due_) {
        fail(std::to_string(results_this_turn_) + " results for " + turn_text(turn_) + " where " +
             std::to_string(results_due_) + " were due");
        return;
    }
    turn_ = turn;
    ++turns_seen_;
    results_this_turn_ = 0;
    // Computed from the new position just loaded, for the turn that starts now.
    results_due_ = results_due();
    // A new turn ends a hold (a deadline moved the game on); the next hold may begin with it.
    holding_ = false;
    // Every hold entry at or before the new turn is consumed, but only one hold begins: with
    // entries for two turns the game has already passed, next_hold_ moves past both and the
    // session holds once.
    if (next_hold_ < config_.hold_at.size() && config_.hold_at[next_hold_] <= turn_) {
        while (next_hold_ < config_.hold_at.size() && config_.hold_at[next_hold_] <= turn_) ++next_hold_;
        // Observers and ended games never hold, so these turns play straight away.
        holding_ = !game_over_ && !config_.observer;
        if (holding_) return;
    }
    if (!game_over_) play_turn(out);
}

void BotSession::play_turn(std::vector<TokenSeq>& out) {
    // Observers and any session without a power token send nothing.
    if (config_.observer || power_.category() != CAT_POWER) return;
    // Once the configured year is reached, a draw is proposed again on every turn; zero or less
    // turns this off.
    if (config_.draw_after_year > 0 && turn_.year >= config_.draw_after_year) send_draw(out);
    // Press goes out only in the SPR and FAL seasons.
    if (game.current_season == SPR || game.current_season == FAL) send_press(out);
    const int power = power_.index();
    if (!has_orders_to_give(power)) return;
    const std::vector<TokenSeq> orders = generate_orders(power, rng_);
    if (orders.empty()) return;
    const TokenSeq sub = build_sub(orders);
    // The SUB records how many orders it carries, so THX can count them down and REJ can drop
    // them; it expects a THX per order, not a YES, so it bypasses send().
    pending_subs_.push_back({sub, turns_seen_, static_cast<int>(orders.size())});
    for (const TokenSeq& order : orders) pending_orders_.push_back({order, turns_seen_});
    orders_sent_ += static_cast<int>(orders.size());
    out.push_back(sub);
    // GOF follows the SUB and is tracked in pending_ like other messages that expect an answer.
    send(out, TokenSeq(GOF), true);
}

// A power counts as in the game while it has any unit on the board or owns any supply centre.
bool BotSession::in_game(int power) {
    for (const auto& [province, unit] : game.units_on_board)
        if (unit.power == power) return true;
    // The token of category CAT_POWER whose index is the given power, compared with each centre's
    // owner.
    const Token token(CAT_POWER, static_cast<std::uint8_t>(power));
    for (int p = 0; p < game.province_count; ++p)
        if (game.province_table[static_cast<std::size_t>(p)].supply_centre &&
            game.province_table[static_cast<std::size_t>(p)].owner == token)
            return true;
    return false;
}

void BotSession::send_draw(std::vector<TokenSeq>& out) {
    if (config_.partial_draw_powers.empty()) {
        send(out, TokenSeq(DRW), true);
        return;
    }
    // A proposal naming an eliminated power would be refused: only those still in the game.
    TokenSeq powers;
    for (const Token p : config_.partial_draw_powers)
        if (p.index() < game.power_count && in_game(p.index())) powers = powers + TokenSeq(p);
    // When every named power is out, no proposal is sent at all.
    if (powers.length() > 0) send(out, TokenSeq(DRW) & powers, true);
}

void BotSession::send_press(std::vector<TokenSeq>& out) {
    // A power out of the game sends no press: the server refuses an eliminated power's SND.
    if (!config_.press || press_level_ < PROPOSAL_LEVEL || !in_game(power_.index())) return;
    std::vector<int> others;
    for (int p = 0; p < game.power_count; ++p)
        if (p != power_.index() && in_game(p)) others.push_back(p);
    if (others.empty()) return;
    // Picks one recipient uniformly from the powers still in the game, using the press engine.
    const int to = others[std::uniform_int_distribution<std::size_t>(0, others.size() - 1)(press_rng_)];
    const Token recipient(CAT_POWER, static_cast<std::uint8_t>(to));
    // The two powers are listed in token order, so a proposal between the same pair reads the same
    // whichever of them sends it.
    const TokenSeq both =
        power_ < recipient ? TokenSeq(power_) + TokenSeq(recipient) : TokenSeq(recipient) + TokenSeq(power_);
    const TokenSeq press = TokenSeq(PRP) & (TokenSeq(PCE) & both);
    // Each proposal expects a YES; on_unreachable may later move it aside if its recipient leaves.
    send(out, (TokenSeq(SND) & TokenSeq(recipient)) & press, true);
    ++press_sent_;
}

void BotSession::on_frm(const TokenSeq& message, std::vector<TokenSeq>& out) {
    if (config_.observer) {
        fail("press relayed to an observer: " + message.to_text());
        return;
    }
    if (stage_ != Stage::InGame) {
        fail("press before the game: " + message.to_text());
        return;
    }
    const TokenSeq sender = message.get_submessage(1);
    const TokenSeq recipients = message.get_submessage(2);
    const TokenSeq press = message.get_submessage(3);
    bool named = false;
    // Starts false for an empty recipient list, so an FRM naming no one fails the form check.
    bool all_powers = recipients.length() > 0;
    for (std::int32_t i = 0; i < recipients.length(); ++i) {
        all_powers = all_powers && recipients[i].category() == CAT_POWER;
        named = named || recipients[i] == power_;
    }
    if (message.submessage_count() != 4 || sender.length() != 1 || sender[0].category() != CAT_POWER || !all_powers ||
        press.length() == 0) {
        fail("an FRM of the wrong form: " + message.to_text());
        return;
    }
    if (!named) {
        fail("press relayed to a power it does not name: " + message.to_text());
        return;
    }
    ++press_received_;
    // A proposal is accepted; replies are not answered, so that two players never talk in a loop.
    if (!config_.press || press_level_ < PROPOSAL_LEVEL || game_over_ || press.first_token() != PRP) return;
    // The answer wraps the received press in YES and goes back to the sender alone.
    send(out, (TokenSeq(SND) & sender) & (TokenSeq(YES) & press), true);
    ++press_sent_;
}

bool BotSession::on_unreachable(const TokenSeq& message) {
    const TokenSeq power = message.get_submessage(1);
    // The message must be exactly the command and one ( power ).
    if (message.submessage_count() != 2 || power.length() != 1) return false;
    // Only the first pending SND that names the power is moved, so each such message accounts for
    // one piece of press.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->message.first_token() != SND) continue;
        const TokenSeq recipients = it->message.get_submessage(1);
        for (std::int32_t i = 0; i < recipients.length(); ++i) {
            if (recipients[i] != power[0]) continue;
            note("press not relayed: " + message.to_text() + " for " + it->message.to_text());
            // Kept so that a YES for this press, already relayed before the departure, is absorbed
            // by on_yes instead of failing.
            unreachable_.push_back(it->message);
            // Returning at once after erase keeps the invalidated iterator from being advanced.
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

// The number of ORD results a turn should produce, read from the position just loaded.
int BotSession::results_due() {
    // Movement seasons give one result per unit on the board.
    if (game.current_season == SPR || game.current_season == FAL) return static_cast<int>(game.units_on_board.size());
    // Retreat seasons give one result per dislodged unit.
    if (game.current_season == SUM || game.current_season == AUT) return static_cast<int>(game.dislodged_units.size());
    int due = 0;
    // Otherwise it is the sum of every power's allowed adjustments; for example 2 and 1 give 3.
    for (const auto& [power, record] : game.adjustments) due += record.allowed;
    return due;
}

void BotSession::on_ord(const TokenSeq& message) {
    // During catch-up results belong to a turn not yet loaded, so they are not counted.
    if (catching_up_) {
        note("ORD before the position: " + message.to_text());
        return;
    }
    if (stage_ != Stage::InGame || !position_loaded_) {
        fail("ORD before the game's position");
        return;
    }
    Turn turn;
    // ORD ( turn ) ( order ) ( result ) makes four submessages.
    if (message.submessage_count() != 4 || !read_turn(message.get_submessage(1), turn)) {
        fail("an ORD of the wrong form: " + message.to_text());
        return;
    }
    // Results only for the current turn count towards results_this_turn_.
    if (!(turn == turn_)) {
        fail("ORD for " + turn_text(turn) + " during " + turn_text(turn_) + ": " + message.to_text());
        return;
    }
    ++results_seen_;
    ++results_this_turn_;
}

void BotSession::on_thx(const TokenSeq& message) {
    // THX must pair with the oldest order sent, in sending order.
    if (pending_orders_.empty() || pending_subs_.empty()) {
        fail("THX for no order this client sent: " + message.to_text());
        return;
    }
    const PendingOrder order = pending_orders_.front();
    const TokenSeq echoed = message.get_submessage(1);
    if (!(echoed == order.order)) {
        fail("THX for " + echoed.to_text() + " where " + order.order.to_text() + " was sent");
        return;
    }
    pending_orders_.pop_front();
    Pending& sub = pending_subs_.front();
    // Stored for on_mis, which judges a MIS by the turn count of the last SUB answered.
    last_sub_turn_count_ = sub.turn_count;
    // The SUB leaves its queue once the THX for its last order arrives.
    if (--sub.orders <= 0) pending_subs_.pop_front();
    const Token note_token = message.get_submessage(2).first_token();
    // MBV accepts the order; any other note fails unless late() accepts the order's turn count.
    if (note_token == MBV) return;
    if (!late(order.turn_count)) {
        fail("a legal order refused: " + message.to_text());
        return;
    }
    note("order checked after the turn had moved on: " + message.to_text());
}

void BotSession::on_mis(const TokenSeq& message) {
    // The server says MIS after a SUB only when orders are still missing, and this client always
    // orders everything.
    if (last_sub_turn_count_ < 0) {
        fail("MIS before any order was answered: " + message.to_text());
        return;
    }
    // A MIS is excused only when late() accepts that SUB's turn count.
    if (!late(last_sub_turn_count_)) {
        fail("orders missing after a complete SUB: " + message.to_text());
        return;
    }
    note("MIS after the turn had moved on: " + message.to_text());
}

}  // namespace arbitrix::bot
