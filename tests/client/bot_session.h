// The test client's protocol logic: what a computer player (or an observer) sends in answer to each
// message the server sends it, and the checks that every received message is one the server may send
// at that point of the game.
//
// The session knows nothing of sockets: it is fed the connection's readiness, each received game
// message and the connection's end, and gives back the game messages to send. Its picture of the game
// is the process-wide game state of game_context.h, loaded from the MDF, SCO and NOW it receives, so one
// process holds one session at a time.
#ifndef ARBITRIX_TESTS_CLIENT_BOT_SESSION_H
#define ARBITRIX_TESTS_CLIENT_BOT_SESSION_H

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "game_context.h"
#include "game_state.h"
#include "token_seq.h"

namespace arbitrix::bot {

struct BotConfig {
    std::string name = "arbitrix_bot";
    std::string version = "1.0";
    bool observer = false;
    std::uint32_t seed = 1;
    int draw_after_year = 0;  // from this year on, request a draw every turn; 0: never
    // From the draw year on, propose the draw of these powers (those of them still in the game) with
    // DRW ( powers ) in place of the plain DRW; empty: the plain DRW.
    std::vector<Token> partial_draw_powers;
    // Each movement phase, propose peace to one other power (picked by the seed) with SND, and answer
    // every proposal received with YES in press back to its sender, when the game's press level
    // admits proposals.
    bool press = false;
    // Turns to hold at: in the first new turn at or after each, the player sends nothing of its own
    // (orders, GOF, draw, press) until release() is called. Without deadlines the server cannot move
    // on meanwhile, so a test can act at a known point of the game.
    std::vector<Turn> hold_at;
    // Reclaim a departed power with IAM ( power ) ( passcode ) instead of joining with NME.
    bool reclaim = false;
    Token reclaim_power;
    int reclaim_passcode = 0;
};

// The lowest press level whose syntax admits proposals (PRP) and the replies to them.
inline constexpr int PROPOSAL_LEVEL = 10;

class BotSession {
public:
    enum class Status {
        Running,
        Finished,  // the server said OFF
        Failed,    // a message the server should not have sent, or the connection ended without OFF
    };

    explicit BotSession(BotConfig config);

    // The connection is ready: the server's representation message came with these names (applied
    // to the name table when they hold power or province names). Gives the introduction: NME, OBS or
    // IAM.
    std::vector<TokenSeq> on_ready(const std::vector<std::pair<Token, std::string>>& names);
    // One received game message; gives the messages to send in answer, in order.
    std::vector<TokenSeq> on_message(const TokenSeq& message);
    // The connection has ended (closed by the server or lost).
    void on_closed(const std::string& why);
    // Something the transport found wrong with what the server sent (a malformed message).
    void on_surprise(const std::string& why) { fail(why); }

    // Holding at the current turn (see BotConfig::hold_at).
    bool holding() const { return holding_; }
    // Ends the hold: gives what the turn's play sends (nothing when the game has ended meanwhile, or
    // when the session does not hold).
    std::vector<TokenSeq> release();
    // The current turn as text, "FAL 1901"; empty before the first NOW.
    std::string turn_name() const;

    Status status() const { return status_; }
    // Why the session failed; empty otherwise.
    const std::string& failure() const { return failure_; }
    // Notes on tolerated oddities (replies that arrived after the turn had moved on).
    const std::vector<std::string>& notes() const { return notes_; }

    Token power() const { return power_; }  // UNO for an observer; Token 0 before HLO
    int passcode() const { return passcode_; }
    bool game_over() const { return game_over_; }
    int turns_seen() const { return turns_seen_; }    // NOW messages of a new turn
    int orders_sent() const { return orders_sent_; }  // orders in the SUB messages sent
    int results_seen() const { return results_seen_; }
    int press_level() const { return press_level_; }        // the LVL of the HLO
    int press_sent() const { return press_sent_; }          // SND messages sent
    int press_received() const { return press_received_; }  // FRM messages received

private:
    enum class Stage {
        Connecting,   // before on_ready
        Introduced,   // NME, OBS or IAM sent, its YES not yet received
        AwaitingMap,  // YES received; MAP ( name ) to come
        AwaitingMdf,  // MDF asked for
        AwaitingHlo,  // YES ( MAP ) sent (or reclaimed); HLO to come
        InGame,       // HLO received
    };

    // A message that the server answers with YES or REJ ( message ), or a SUB and its orders.
    struct Pending {
        TokenSeq message;
        int turn_count = 0;  // turns_seen_ when it was sent
        int orders = 0;      // a SUB: its orders still waiting for their THX
    };
    struct PendingOrder {
        TokenSeq order;
        int turn_count = 0;
    };

    void fail(const std::string& why);
    void note(const std::string& what);
    bool late(int turn_count) const { return turn_count != turns_seen_ || game_over_; }
    void send(std::vector<TokenSeq>& out, const TokenSeq& message, bool expects_answer);

    void on_yes(const TokenSeq& message, std::vector<TokenSeq>& out);
    void on_rej(const TokenSeq& message);
    void on_map(const TokenSeq& message, std::vector<TokenSeq>& out);
    void on_mdf(const TokenSeq& message, std::vector<TokenSeq>& out);
    void on_hlo(const TokenSeq& message);
    void on_sco(const TokenSeq& message);
    void on_now(const TokenSeq& message, std::vector<TokenSeq>& out);
    void on_ord(const TokenSeq& message);
    void on_thx(const TokenSeq& message);
    void on_mis(const TokenSeq& message);
    void on_frm(const TokenSeq& message, std::vector<TokenSeq>& out);
    bool on_unreachable(const TokenSeq& message);
    static bool in_game(int power);  // it has units or supply centres
    void send_press(std::vector<TokenSeq>& out);
    void send_draw(std::vector<TokenSeq>& out);
    void play_turn(std::vector<TokenSeq>& out);
    static int results_due();

    BotConfig config_;
    std::mt19937 rng_;
    std::mt19937 press_rng_;  // apart from rng_, so that press leaves the orders of a seed as they were
    Status status_ = Status::Running;
    Stage stage_ = Stage::Connecting;
    std::string failure_;
    std::vector<std::string> notes_;

    std::string map_name_;
    bool map_loaded_ = false;
    bool centres_loaded_ = false;
    bool position_loaded_ = false;
    Token power_;
    int passcode_ = 0;
    bool game_over_ = false;
    Turn turn_;
    int turns_seen_ = 0;
    int orders_sent_ = 0;
    int results_seen_ = 0;
    int press_level_ = 0;
    bool press_time_limit_ = false;  // PTL: press may be refused near a deadline
    int press_sent_ = 0;
    int press_received_ = 0;
    std::deque<Pending> pending_;              // answered by YES or REJ
    std::deque<Pending> pending_subs_;         // answered by THX per order, or REJ
    std::deque<PendingOrder> pending_orders_;  // one THX each
    std::deque<TokenSeq> unreachable_;         // SND answered by OUT or CCD
    int last_sub_turn_count_ = -1;
    // Results of the current turn: how many ORD messages are due (one per unit in a movement phase,
    // per dislodged unit in a retreat phase, per adjustment due in Winter; -1: not known) and came.
    int results_due_ = -1;
    int results_this_turn_ = 0;
    bool holding_ = false;
    std::size_t next_hold_ = 0;  // the first entry of config_.hold_at not yet reached
    // A reclaiming client between YES ( IAM ) and the position it asked for, or an observer before
    // the first position it is sent: broadcasts that overtake the answers are left to them.
    bool catching_up_ = false;
    TokenSeq hlo_;                 // the HLO taken
    bool extra_hlo_seen_ = false;  // the second HLO of a start that crossed the acceptance came
};

const char* to_string(BotSession::Status status);

}  // namespace arbitrix::bot

#endif
