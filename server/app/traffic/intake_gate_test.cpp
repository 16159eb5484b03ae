#include "intake_gate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "client_limits.h"
#include "connections.h"
#include "logs.h"
#include "zrplink.h"

namespace arbitrix::test {
namespace {

using IntakeGateTest = AppTest;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A connection's state on the network thread is made afresh at the library's accept and close: the
// next connection under an id spends a traced intake budget of its own, whole whatever the one before
// spent, and no more than its own; the close report of the one cut off ends nothing twice.
TEST_F(IntakeGateTest, TheNextConnectionUnderAnIdHasATracedIntakeBudgetOfItsOwn) {
    server.settings.log_all_messages = true;
    // The clock stands still: no budget fills up again while the test runs.
    server_env().milliseconds = [] { return std::int64_t{1'000'000}; };
    const std::vector<std::uint8_t> large = dm(msg("REJ ( MAP ( '" + std::string(30000, 'a') + "' ) )"));
    const int within = static_cast<int>(TRACED_INTAKE_BYTE_BURST / static_cast<double>(large.size()));
    ASSERT_GE(within, 2);
    for (const bool past_it : {false, true}) {
        deliver(local(ZRP_LOCAL_EVENT_ACCEPTED, 0), 1);
        ASSERT_EQ(server.clients.count(1), 1u);
        for (int i = 0; i < within; ++i) deliver(large, 1);
        EXPECT_FALSE(intake_gate.is_cut_off(1)) << "cut off within its own budget, after a first spent as much";
        EXPECT_EQ(server.clients.count(1), 1u);
        if (past_it) {
            deliver(large, 1);
            EXPECT_TRUE(intake_gate.is_cut_off(1));
            EXPECT_EQ(server.clients.count(1), 0u);
        }
        deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 1);
        EXPECT_EQ(server.clients.count(1), 0u);
        EXPECT_FALSE(intake_gate.is_cut_off(1));
    }
    const std::string errors = read_log(ERROR_LOG_FILE);
    EXPECT_EQ(count_of(errors, "Connection 1 cut off: more than its traced intake budget of bytes per second\n"), 1u)
        << errors;
    EXPECT_EQ(count_of(errors, "Connection closed without being open"), 0u) << errors;
}

// Every connection the server closes itself has the message log's close line, as one the library
// reports has: closed on the GUI thread (a limit of the records) or cut off on the network thread (an
// intake limit). The library's own report of that close, which follows, adds none.
TEST_F(IntakeGateTest, EveryCloseTheServerMakesHasItsCloseLine) {
    server.settings.log_all_messages = true;
    server_env().milliseconds = [] { return std::int64_t{1'000'000}; };
    deliver(local(ZRP_LOCAL_EVENT_ACCEPTED, 0), 1);
    deliver(local(ZRP_LOCAL_EVENT_ACCEPTED, 0), 2);
    close_connection(server, 1, "a limit of the records");
    EXPECT_EQ(server.clients.count(1), 0u);
    const std::vector<std::uint8_t> large = dm(msg("REJ ( MAP ( '" + std::string(30000, 'a') + "' ) )"));
    for (int i = 0; i < 100 && !intake_gate.is_cut_off(2); ++i) deliver(large, 2);
    ASSERT_TRUE(intake_gate.is_cut_off(2));
    EXPECT_EQ(server.clients.count(2), 0u);
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 1);
    deliver(local(ZRP_LOCAL_EVENT_CLOSE, 0), 2);
    const std::string messages = read_log(MESSAGE_LOG_FILE);
    for (const char* id : {"  1", "  2"}) {
        EXPECT_EQ(count_of(messages, std::string(id) + " == Close Message received. Error code 0\n"), 1u) << messages;
    }
}

// A close for a limit counts against the closed connection's address: once that address has spent its
// error lines the close's line is left out (and counted), and the connection is closed all the same.
TEST_F(IntakeGateTest, TheLineOfACloseForALimitCountsAgainstTheClosedAddress) {
    server_env().milliseconds = [] { return std::int64_t{1'000'000}; };
    const std::uint32_t address = 0x0500007F;
    on_connection_accepted(server, 3, address);
    on_connection_accepted(server, 4, 0x0600007F);
    {
        // What the connection caused before, on another connection of the same address.
        const LoggingConnection logging(9, address);
        for (int i = 0; i < static_cast<int>(ERROR_LINE_ADDRESS_BURST); ++i) log_error("before %d", i);
    }
    {
        // Handling connection 4's message, the server closes connection 3.
        const LoggingConnection logging(4, 0x0600007F);
        close_connection(server, 3, "a limit of the records");
    }
    close_connection(server, 4, "a limit of the records");
    EXPECT_EQ(server.clients.count(3), 0u);
    EXPECT_EQ(server.clients.count(4), 0u);
    close_logs();
    const std::string errors = read_log(ERROR_LOG_FILE);
    EXPECT_EQ(count_of(errors, "Connection 3 closed"), 0u) << errors.substr(errors.size() - 300);
    EXPECT_EQ(count_of(errors, "Connection 4 closed: a limit of the records\n"), 1u);
    EXPECT_NE(errors.find("1 error lines of clients left out in 1 s, from 1 address; the most, 1, from 127.0.0.5\n"),
              std::string::npos)
        << errors.substr(errors.size() - 300);
}

}  // namespace
}  // namespace arbitrix::test
