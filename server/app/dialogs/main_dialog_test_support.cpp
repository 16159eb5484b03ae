/*
 * Implements the dialog test fixture. A global gtest environment creates the application object
 * once, off screen, for all the tests. FakeLibrary hands out start-up and env callbacks that
 * record each call in calls and answer from its fields. The callbacks are captureless lambdas, so
 * they reach the fixture's FakeLibrary through the static current pointer, which DialogTest::SetUp
 * sets before installing the env and TearDown clears; they must only run between the two. run_with
 * drives a modal dialog by polling on the UI loop until the dialog shows, then runs the test's
 * check inside that loop.
 */
#include "main_dialog_test_support.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "intake.h"

namespace arbitrix::test {

namespace {

class UiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Set before the application object is made; the 0 leaves in place a platform already set
        // in the environment, so only an unset one becomes offscreen and the tests need no
        // display.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        app_ = new ui::Application();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    ui::Application* app_ = nullptr;
};

// Registered during static initialisation, so gtest runs SetUp before the first test and TearDown
// after the last; gtest owns the environment object.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

// Dereferences current unchecked, so it is valid only while a DialogTest is between SetUp and
// TearDown.
FakeLibrary& fake() { return *FakeLibrary::current; }

}  // namespace

FakeLibrary* FakeLibrary::current = nullptr;

std::vector<std::uint8_t> FakeLibrary::sample_rm() {
    // Header (RM, spare, body length 6 in network order) and one entry.
    return {1, 0, 0, 6, 0x41, 0x00, 'A', 'U', 'S', 0};
}

ServerStartup FakeLibrary::startup() {
    ServerStartup s{};
    // Each lambda appends its name to calls before anything else, so a test can assert the order
    // in which the start-up ran its steps.
    s.run_setup = [] {
        fake().calls.push_back("setup");
        return fake().setup_result;
    };
    s.load_variant = [] {
        fake().calls.push_back("load_variant");
        // Sets powers_in_variant on the global server as a loader does, then returns a fresh heap
        // copy of sample_rm owned by the RmBuffer.
        server.powers_in_variant = fake().powers;
        const std::vector<std::uint8_t> rm = sample_rm();
        RmBuffer buffer(new std::uint8_t[rm.size()]);
        std::memcpy(buffer.get(), rm.data(), rm.size());
        return buffer;
    };
    s.load_syntax_rules = [] {
        fake().calls.push_back("load_syntax_rules");
        return fake().syntax_ok;
    };
    // listen_confirm_ms is read from the fake when startup() is called, so a test must set it on
    // the fake before asking for the start-up.
    s.close_wait_ms = 0;
    s.listen_confirm_ms = fake().listen_confirm_ms;
    return s;
}

ServerEnv FakeLibrary::env() {
    ServerEnv s;
    s.start = [](const ZRP_OPTIONS* options) {
        fake().calls.push_back("start");
        // The options are copied whole; the trace name is copied into a string here so the record
        // does not depend on the pointer after the call, and a null pointer is recorded as
        // "<null>".
        fake().options = *options;
        fake().trace_file_name = options->trace_file_name != nullptr ? options->trace_file_name : "<null>";
        return fake().start_result;
    };
    s.host_name = [](char* buffer, std::size_t size) {
        fake().calls.push_back("host_name");
        // snprintf copies host cut to the caller's size; host_result is answered whatever the copy
        // did.
        std::snprintf(buffer, size, "%s", fake().host.c_str());
        return fake().host_result;
    };
    s.host_address = [](const char* host, char* buffer, std::size_t size) {
        fake().calls.push_back("host_address");
        fake().resolved_host = host;
        std::snprintf(buffer, size, "%s", fake().address.c_str());
        return fake().address_result;
    };
    s.convert_address = [](const char* address, std::uint8_t format, std::uint16_t port) {
        fake().calls.push_back("convert_address");
        fake().converted_host = address;
        fake().converted_format = format;
        fake().converted_port = port;
        return fake().convert_result;
    };
    s.set_rm = [](const void* rm) {
        fake().calls.push_back("set_rm");
        const auto* bytes = static_cast<const std::uint8_t*>(rm);
        // rm_size reads the length from the buffer's own header, so only the bytes it counts are
        // kept.
        fake().rm_given.assign(bytes, bytes + rm_size(bytes));
        return 1;
    };
    s.listen = [] {
        fake().calls.push_back("listen");
        // As the library's thread reports it, before anything else of the listening socket.
        if (fake().listen_error != 0) {
            // A local message in host order: header, u32 error code, u16 event, spare.
            std::uint8_t report[ZRP_LM_SIZE] = {ZRP_MSG_TYPE_LM};
            // The report is built and handed to on_network_message synchronously, before listen
            // returns, at offsets 2, 4 and 8 as laid out in the comment above; listen itself still
            // answers 1.
            const std::uint16_t body = ZRP_LM_BODY_SIZE;
            const std::uint16_t event = ZRP_LOCAL_EVENT_LISTEN;
            std::memcpy(report + 2, &body, sizeof body);
            std::memcpy(report + 4, &fake().listen_error, sizeof fake().listen_error);
            std::memcpy(report + 8, &event, sizeof event);
            on_network_message(report, ZRP_LM_SIZE, 0, 0);
        }
        return 1;
    };
    s.stop = [](std::uint32_t timeout) {
        fake().calls.push_back("stop");
        fake().stop_timeout = timeout;
        return 1;
    };
    // Sends go to SendRecorder, whose record sent() and sent_texts() read.
    s.send = &SendRecorder::send;
    return s;
}

void DialogTest::SetUp() {
    AppTest::SetUp();
    FakeLibrary::current = &fake;
    install_server_env(FakeLibrary::env());
    server.settings.server_port = 16713;
    // Any message box a test does not expect fails it and is answered OK, so a modal box never
    // blocks the run.
    ui::testing::set_message_box_hook([](const std::string& text, ui::Buttons) {
        ADD_FAILURE() << "unexpected message box: " << text;
        return ui::kIdOk;
    });
}

void DialogTest::TearDown() {
    // Undoes SetUp in reverse order: the hook, then current, then the base fixture.
    ui::testing::set_message_box_hook({});
    FakeLibrary::current = nullptr;
    AppTest::TearDown();
}

int DialogTest::run_with(ui::Dialog& dialog, const std::function<void()>& check) {
    // alive and checked are shared so that a callback still queued after run_modal returns sees
    // alive false and does nothing.
    auto alive = std::make_shared<bool>(true);
    auto checked = std::make_shared<bool>(false);
    auto poll = std::make_shared<std::function<void(int)>>();
    *poll = [&dialog, check, alive, checked, poll](int tries) {
        if (!*alive) return;
        if (dialog.shown()) {
            *checked = true;
            check();
            return;
        }
        if (tries > 0) ui::testing::later([poll, tries] { (*poll)(tries - 1); }, 10);
    };
    ui::testing::later([poll] { (*poll)(300); });
    // Blocks in the dialog's loop, where the first poll queued above runs; check has to end the
    // dialog or this call does not return.
    const int result = dialog.run_modal();
    *alive = false;
    *poll = nullptr;  // breaks the cycle of the poll holding itself
    // Fails when every try ran out before the dialog showed.
    EXPECT_TRUE(*checked) << "the dialog never showed";
    return result;
}

ClientRecord& DialogTest::add_player(int id, const std::string& name, const std::string& version, Token power) {
    ClientRecord& c = add_client(id, true, true);
    c.name = name;
    c.version = version;
    c.power = power;
    // A default Token means no power, and then no power record is touched.
    if (power != Token()) server.powers[power].connection_id = id;
    return c;
}

std::vector<std::string> DialogTest::row_texts(ui::ListView list, int row) {
    std::vector<std::string> texts;
    for (int column = 0; column < list.column_count(); ++column) texts.push_back(list.item_text(row, column));
    return texts;
}

std::vector<std::intptr_t> DialogTest::row_ids(ui::ListView list) {
    std::vector<std::intptr_t> ids;
    for (int row = 0; row < list.row_count(); ++row) ids.push_back(list.item_data(row));
    return ids;
}

std::vector<std::string> DialogTest::sent_texts() {
    std::vector<std::string> texts;
    for (const SentMessage& m : sent()) texts.push_back(std::to_string(m.conn_id) + ": " + dm_text(m));
    return texts;
}

void DialogTest::grab(const ui::Dialog& dialog, const std::string& name) {
    EXPECT_TRUE(ui::testing::grab_to_png(dialog, name)) << name;
}

}  // namespace arbitrix::test
