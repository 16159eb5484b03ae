#include "intake_gate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "client_limits.h"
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

}  // namespace
}  // namespace arbitrix::test
