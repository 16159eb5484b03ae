/*
 * Stands in for the network library and the status dialog so the server's logic can run inside
 * tests. SendRecorder keeps the bytes and connection of every send, and HoldRecorder wraps it to
 * count the hold and release calls that bracket those sends. AppTest::SetUp resets the server
 * state, routes sends to the recorder and the view to a RecordingView, and gives each test its own
 * log folder, which TearDown deletes. deliver pushes raw bytes through the network callback and
 * then drains the queue as the dialog would. FlowTest runs AppTest::SetUp first, then swaps in the
 * flow view and the fake clock.
 */
#include "app_test_support.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "intake.h"
#include "logs.h"
#include "status_texts.h"
#include "syntax_rules.h"
#include "token_names.h"
#include "variant_loader.h"

namespace arbitrix::test {

std::vector<SentMessage> SendRecorder::sent;
bool SendRecorder::fail_sends = false;

// Every call is recorded, even one that fails; the answer is 0 while fail_sends is set and 1
// otherwise.
int SendRecorder::send(const void* buffer, int length, int conn_id) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    sent.push_back({std::vector<std::uint8_t>(bytes, bytes + length), conn_id});
    return fail_sends ? 0 : 1;
}

int HoldRecorder::depth = 0;
int HoldRecorder::holds = 0;
int HoldRecorder::unwoken = 0;
std::vector<int> HoldRecorder::send_holds;

// Call this after AppTest::SetUp, which points send at SendRecorder::send and would otherwise undo
// it.
void HoldRecorder::install() {
    depth = holds = unwoken = 0;
    send_holds.clear();
    server_env().hold_sends = &hold;
    server_env().release_sends = &release;
    server_env().send = &send;
}

// Only the outermost hold is counted: hold, hold, release, release, hold leaves holds at 2.
void HoldRecorder::hold() {
    if (depth++ == 0) ++holds;
}

// Every release clears unwoken, a nested one included.
void HoldRecorder::release() {
    --depth;
    unwoken = 0;
}

// A send under nested holds records the number of the outer hold it came in; a send outside any
// hold records 0.
int HoldRecorder::send(const void* buffer, int length, int conn_id) {
    send_holds.push_back(depth > 0 ? holds : 0);
    if (depth > 0) ++unwoken;
    return SendRecorder::send(buffer, length, conn_id);
}

// Keeps the last match, since StatusView asks for the last row carrying the id.
int RecordingView::find_client_row(int id) const {
    int found = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == id) found = static_cast<int>(i);
    }
    return found;
}

void RecordingView::delete_row(int row) { rows.erase(rows.begin() + row); }

void RecordingView::delete_client_rows(int id) { std::erase(rows, id); }

void RecordingView::show_deadline(const DeadlineShown& deadline) {
    const DeadlineWidgets widgets = deadline_widgets(deadline);
    caption = widgets.caption;
    if (widgets.countdown) countdown = *widgets.countdown;
    pause_visible = widgets.pause_visible;
    if (widgets.pause_text) pause_text = *widgets.pause_text;
}

void AppTest::SetUp() {
    // The static local loads the grammar only once per test process; every later test reuses the
    // result, so a failed load fails them all.
    static const bool grammar_loaded = [] {
        const SyntaxLoadResult result =
            SyntaxRuleTable::load_instance(std::string(ARBITRIX_DATA_DIR) + "/server_language.txt");
        return result.ok;
    }();
    ASSERT_TRUE(grammar_loaded);

    reset_server_state();
    SendRecorder::sent.clear();
    SendRecorder::fail_sends = false;
    server_env().send = &SendRecorder::send;
    server.view = &view;

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test names keep tests and parallel processes out of each other's folders;
    // remove_all clears what an earlier run left behind.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("app_test_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    log_dir = dir.string();
    reset_logs(log_dir);
}

void AppTest::TearDown() {
    close_logs();
    reset_logs();
    close_logs();
    reset_server_state();
    std::filesystem::remove_all(log_dir);
}

// set_from_text answers -1 when the whole text parses, so any other value fails the test.
TokenSeq AppTest::msg(const std::string& text) {
    TokenSeq m;
    EXPECT_EQ(m.set_from_text(text), -1) << text;
    return m;
}

// The header is byte 2, byte 0, then the body length as 16 bits in host order, then 2-byte tokens:
// a 6-byte body gives length 6, 10 bytes in all, and 3 tokens.
std::string AppTest::dm_text(const SentMessage& sent) {
    EXPECT_GE(sent.bytes.size(), 4u);
    if (sent.bytes.size() < 4) return "<short>";
    EXPECT_EQ(sent.bytes[0], 2);
    EXPECT_EQ(sent.bytes[1], 0);
    std::uint16_t length;
    std::memcpy(&length, &sent.bytes[2], 2);
    EXPECT_EQ(length + 4u, sent.bytes.size());
    std::vector<Token> tokens((sent.bytes.size() - 4) / 2);
    if (!tokens.empty()) std::memcpy(tokens.data(), &sent.bytes[4], tokens.size() * 2);
    TokenSeq m;
    if (m.set_tokens(tokens.data(), static_cast<std::int32_t>(tokens.size())) != -1) return "<unbalanced>";
    return m.to_text();
}

std::string AppTest::read_log(const char* name) const {
    std::ifstream in(log_dir + "/" + name, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> AppTest::sent_to(int id) {
    std::vector<std::string> out;
    for (const SentMessage& s : sent()) {
        if (s.conn_id == id) out.push_back(dm_text(s));
    }
    return out;
}

bool AppTest::log_exists(const char* name) const { return std::filesystem::exists(log_dir + "/" + name); }

ClientRecord& AppTest::add_client(int id, bool joined, bool player) {
    ClientRecord& c = server.clients[id];
    c.name = "Connection " + std::to_string(id);
    c.joined = joined;
    c.player = player;
    c.serial = server.next_client_serial++;
    return c;
}

// Byte 1 stays zero, and the length is copied in host byte order.
std::vector<std::uint8_t> AppTest::raw(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> bytes(4 + body.size());
    bytes[0] = type;
    const auto length = static_cast<std::uint16_t>(body.size());
    std::memcpy(&bytes[2], &length, 2);
    if (!body.empty()) std::memcpy(&bytes[4], body.data(), body.size());
    return bytes;
}

std::vector<std::uint8_t> AppTest::dm(const TokenSeq& message) {
    std::vector<std::uint8_t> body(static_cast<std::size_t>(message.length()) * 2);
    if (!body.empty()) std::memcpy(body.data(), message.data(), body.size());
    return raw(2, body);
}

// The 8-byte body holds the error in bytes 0 to 3 and the event in bytes 4 and 5; bytes 6 and 7
// stay zero.
std::vector<std::uint8_t> AppTest::local(std::uint16_t event, std::uint32_t error) {
    std::vector<std::uint8_t> body(8, 0);
    std::memcpy(&body[0], &error, 4);
    std::memcpy(&body[4], &event, 2);
    return raw(0xFF, body);
}

void AppTest::deliver(const std::vector<std::uint8_t>& bytes, int conn_id) {
    std::vector<std::uint8_t> copy = bytes;  // the library's buffer: gone once the callback returns
    on_network_message(copy.data(), static_cast<int>(copy.size()), conn_id, 0);
    // The 0xEE fill runs before the drain, so a queued message that kept a pointer into the buffer
    // instead of copying it reads 0xEE bytes.
    copy.assign(copy.size(), 0xEE);
    on_queued_messages();
}

std::time_t FlowTest::fake_now = 0;

void FlowTest::SetUp() {
    AppTest::SetUp();
    server.view = &flow;
    fake_now = 1'000'000;
    server_env().clock = fake_clock;
}

void FlowTest::load_standard_variant() {
    server.settings.variant_name = "standard";
    const std::string dir = std::string(ARBITRIX_DATA_DIR) + "/variants/standard";
    ASSERT_TRUE(read_message_file(dir + ".mdf", server.mdf_message));
    ASSERT_TRUE(read_message_file(dir + ".sco", server.sco_by_turn[server.initial_turn]));
    ASSERT_TRUE(read_message_file(dir + ".now", server.now_by_turn[server.initial_turn]));
    server.powers_in_variant = 7;
}

// Changes the process's working directory during the load and restores it before returning; when
// the rules fail, the loaded variant is dropped and nullptr comes back.
RmBuffer load_variant_and_rules_in(const std::string& data_dir) {
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(data_dir);
    TokenNameTable::instance().remove_power_and_province_names();
    RmBuffer rm = load_variant();
    const bool rules = rm != nullptr && load_syntax_rules();
    std::filesystem::current_path(here);
    return rules ? std::move(rm) : nullptr;
}

}  // namespace arbitrix::test
