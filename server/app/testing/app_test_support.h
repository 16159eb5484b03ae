// Test fixture of the server's logic: a fresh server state, logs in a temporary folder, a recording
// stand-in for the library's send, a status view that records what it is asked, and the shipped grammar;
// and the game flow's fixture over it, with a view that records the flow and a clock the test sets.
#ifndef ARBITRIX_APP_TEST_SUPPORT_H
#define ARBITRIX_APP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server_env.h"
#include "server_reset.h"
#include "server_state.h"
#include "status_view.h"
#include "token_seq.h"
#include "variant_loader.h"

namespace arbitrix::test {

// One call of the library's send.
struct SentMessage {
    std::vector<std::uint8_t> bytes;
    int conn_id = 0;
};

// Records every call; answers 0 (no memory) while fail_sends is set.
struct SendRecorder {
    static std::vector<SentMessage> sent;
    static bool fail_sends;
    static int send(const void* buffer, int length, int conn_id);
};

// The library's hold on what a step sends (ServerEnv::hold_sends and release_sends) as the tests see
// it, over SendRecorder: how deep it is, which hold each send came in, and how many sends came under a
// hold since the library's thread was last woken (a release wakes it).
struct HoldRecorder {
    static int depth;
    static int holds;                    // the holds taken from no hold
    static int unwoken;                  // sends under a hold since the last release
    static std::vector<int> send_holds;  // per send, the number of the hold it came in (0: none)
    static void install();               // fresh counts; the server's hold, release and send are these
    static void hold();
    static void release();
    static int send(const void* buffer, int length, int conn_id);
};

// A status view whose rows are a list of connection ids, and whose deadline widgets are the texts the
// dialog would show. It shows nothing else of the game flow; a test's view that records it overrides
// those.
class RecordingView : public ClientRowsView {
public:
    void post_queued_messages() override { ++posts; }
    bool has_message_loop() const override { return true; }
    bool ended() const override { return is_ended; }
    void update_client_row(int id) override { updated.push_back(id); }
    int find_client_row(int id) const override;
    void delete_row(int row) override;
    void set_row_connection_id(int row, int id) override { rows.at(static_cast<std::size_t>(row)) = id; }
    void delete_client_rows(int id) override;
    void show_players_required(int count) override { players_required.push_back(count); }
    void show_deadline(const DeadlineShown& deadline) override;
    void show_summary() override { ++summaries; }
    void close_server() override { ++closes; }
    void show_turn(int, Token) override {}

    int posts = 0;
    bool is_ended = false;
    std::vector<int> rows;
    std::vector<int> updated;
    std::vector<int> players_required;
    // The deadline's widgets.
    std::string caption = "<unset>";
    std::string countdown = "<unset>";
    bool pause_visible = false;
    std::string pause_text;
    int summaries = 0;
    int closes = 0;

protected:
    void show_game_rows() override {}
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Text form to message; fails the test when the text does not parse.
    static TokenSeq msg(const std::string& text);
    // The text form of the tokens of a recorded DM (its header checked).
    static std::string dm_text(const SentMessage& sent);
    // The contents of a file in the log folder; "<missing>" when it does not exist.
    std::string read_log(const char* name) const;
    bool log_exists(const char* name) const;
    // A client record under id, introduced (joined) or not, player or not.
    static ClientRecord& add_client(int id, bool joined = true, bool player = false);
    // The raw bytes of a whole message of the given type with the given body.
    static std::vector<std::uint8_t> raw(std::uint8_t type, const std::vector<std::uint8_t>& body);
    static std::vector<std::uint8_t> dm(const TokenSeq& message);
    static std::vector<std::uint8_t> local(std::uint16_t event, std::uint32_t error);
    // Hands bytes to the callback, then drains the queue as the status dialog does.
    void deliver(const std::vector<std::uint8_t>& bytes, int conn_id);

    std::vector<SentMessage>& sent() { return SendRecorder::sent; }
    // The texts sent to one connection, in order.
    std::vector<std::string> sent_to(int id);

    RecordingView view;
    std::string log_dir;
};

// The status dialog as the game flow sees it: rows and counts, the game view, the turns shown and the
// deadline controls.
class FlowView : public RecordingView {
public:
    void show_turn(int year, Token season) override {
        turns.push_back(Turn(year, season));
        if (on_turn) on_turn();
    }

    int game_views = 0;
    std::vector<Turn> turns;
    std::function<void()> on_turn;  // called as each turn is shown

protected:
    void show_game_rows() override { ++game_views; }
};

// The game flow's fixture: the flow view is the status view, and the deadline clock reads fake_now,
// 1,000,000 at the start of every test.
class FlowTest : public AppTest {
protected:
    void SetUp() override;

    // The standard variant as the setup dialog leaves it: its name, map, starting centres and position,
    // and its seven powers.
    void load_standard_variant();

    static std::time_t fake_now;
    static std::time_t fake_clock() { return fake_now; }

    FlowView flow;
};

// Loads the variant that server.settings names and the syntax rules from data_dir, as the server does
// from its working directory (the power and province names of an earlier load removed first), and comes
// back to the directory it was in. nullptr when either could not be loaded.
RmBuffer load_variant_and_rules_in(const std::string& data_dir);

}  // namespace arbitrix::test

#endif
