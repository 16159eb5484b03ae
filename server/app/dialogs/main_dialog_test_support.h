// Fixture of the dialog tests: the application object, a stand-in for the setup dialog, the variant
// loader and (installed in server_env()) the protocol library and the host, that records what the
// start-up asks of them, and helpers that run a dialog while a test looks at it.
#ifndef ARBITRIX_APP_MAIN_DIALOG_TEST_SUPPORT_H
#define ARBITRIX_APP_MAIN_DIALOG_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "main_dialog.h"
#include "server_env.h"
#include "ui.h"
#include "ui_testing.h"

namespace arbitrix::test {

// What the fake start-up does and what it was asked.
struct FakeLibrary {
    // Answers.
    int setup_result = ui::kIdOk;
    int powers = 7;  // powers_in_variant set by the fake load_variant
    bool syntax_ok = true;
    int start_result = 1;
    std::string host = "arbitrix-host";
    int host_result = 0;
    std::string address = "192.0.2.7";  // the host name's first IPv4 address
    int address_result = 0;
    int convert_result = 1;
    // The listen request's answer: a failure report with this error code (0: none). The wait for it
    // is longer than a test that does not look for the listening line or the failure runs.
    std::uint32_t listen_error = 0;
    unsigned listen_confirm_ms = 600000;
    // Records: the calls in order, the options given to start, the address conversion, the RM.
    std::vector<std::string> calls;
    ZRP_OPTIONS options{};
    std::string trace_file_name;
    std::string resolved_host;
    std::string converted_host;
    int converted_format = -1;
    int converted_port = -1;
    std::vector<std::uint8_t> rm_given;
    std::uint32_t stop_timeout = 0;

    static FakeLibrary* current;
    // The start-up that calls this fake, with no wait at closing.
    ServerStartup startup();
    // The library and the host as this fake answers them (current's), the send SendRecorder's; the
    // fixture installs it.
    static ServerEnv env();
    // The RM the fake loader returns.
    static std::vector<std::uint8_t> sample_rm();
};

class DialogTest : public AppTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs dialog modally; check runs inside its loop once it shows (and must end it). Fails the test
    // when the dialog never shows. Returns run_modal's result.
    int run_with(ui::Dialog& dialog, const std::function<void()>& check);

    // A status dialog started on the fake library, in the pre-game view.
    int run_main(MainDialog& dialog, const std::function<void()>& check) { return run_with(dialog, check); }

    // A player that has joined, with a power record when power is given.
    static ClientRecord& add_player(int id, const std::string& name, const std::string& version, Token power = Token());
    // The texts of a list row, column by column.
    static std::vector<std::string> row_texts(ui::ListView list, int row);
    // The connection ids of the list's rows, top to bottom.
    static std::vector<std::intptr_t> row_ids(ui::ListView list);
    // The texts of the DMs sent, with their connection ids: "3: OFF ".
    std::vector<std::string> sent_texts();
    // A screenshot in the test binary's folder.
    static void grab(const ui::Dialog& dialog, const std::string& name);

    FakeLibrary fake;
};

}  // namespace arbitrix::test

#endif
