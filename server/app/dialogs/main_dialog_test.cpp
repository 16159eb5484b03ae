// The status dialog: the start-up and its failure paths, closing, the list before and during the game,
// sorting, the double click, the summary at the end of the game and the hand-off of queued messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "commands.h"
#include "connections.h"
#include "game_state.h"
#include "info_dialog.h"
#include "intake.h"
#include "logs.h"
#include "main_dialog_test_support.h"
#include "program_env.h"
#include "status_texts.h"
#include "summary_dialog.h"

namespace arbitrix::test {
namespace {

using M = MainDialog;
namespace uit = ui::testing;

class MainDialogTest : public DialogTest {};

TEST_F(MainDialogTest, StartUpPreparesTheListAndListensOnTheHostsAddress) {
    for (const bool log_all : {false, true}) {
        SCOPED_TRACE(log_all);
        fake = FakeLibrary();
        sent().clear();
        server.settings.log_all_messages = log_all;
        server.settings.server_port = 16713;
        MainDialog dialog(fake.startup());
        const int result = run_main(dialog, [&] {
            EXPECT_EQ(server.view, &dialog);
            EXPECT_TRUE(server.server_started);
            EXPECT_EQ(dialog.title(), "VELOR Server 0.12");
            ui::ListView list = dialog.list_view(M::ClientList);
            ASSERT_EQ(list.column_count(), 3);
            const char* headings[] = {"Name", "Version", "Status"};
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(list.column_heading(c), headings[c]);
                EXPECT_EQ(list.column_width(c), 140);
            }
            EXPECT_EQ(dialog.text(M::InfoCaption), "Players Required:");
            EXPECT_EQ(dialog.text(M::InfoText), "7");
            EXPECT_EQ(dialog.text(M::DeadlineCaption), "");
            EXPECT_EQ(dialog.text(M::CountdownText), "");
            EXPECT_FALSE(dialog.is_visible(M::PauseButton));
            EXPECT_EQ(dialog.text(M::GameStatusFrame), "Game Status");
            EXPECT_FALSE(dialog.is_enabled(M::SaveButton));
            EXPECT_EQ(dialog.text(ui::kIdCancel), "E&xit");
            if (!log_all) grab(dialog, "main_dialog_start.png");
            EXPECT_TRUE(uit::click(dialog, ui::kIdCancel));
        });
        EXPECT_EQ(result, ui::kIdCancel);
        EXPECT_EQ(fake.calls,
                  (std::vector<std::string>{"setup", "load_variant", "load_syntax_rules", "start", "host_name",
                                            "host_address", "convert_address", "set_rm", "listen"}));
        EXPECT_EQ(fake.options.client, 0u);
        EXPECT_EQ(fake.options.scheduling, 0);
        EXPECT_EQ(fake.options.notification, ZRP_NOTIFICATION_CALLBACK);
        EXPECT_EQ(fake.options.representation, ZRP_REPRESENTATION_HOST_ORDER);
        EXPECT_EQ(fake.options.message_callback, &on_network_message);
        EXPECT_EQ(fake.options.callback_context, 0u);
        EXPECT_EQ(fake.options.rm_data, nullptr);
        EXPECT_EQ(fake.options.connection_log, log_all ? 1u : 0u);
        EXPECT_EQ(fake.options.trace, log_all ? 100 : 0);
        EXPECT_EQ(fake.trace_file_name, "tcpip_output.txt");
        EXPECT_EQ(fake.resolved_host, "arbitrix-host");
        EXPECT_EQ(fake.converted_host, "192.0.2.7");
        EXPECT_EQ(fake.converted_format, ZRP_ADDRESS_FORMAT_DOTTED);
        EXPECT_EQ(fake.converted_port, 16713);
        EXPECT_EQ(fake.rm_given, FakeLibrary::sample_rm());
        EXPECT_EQ(server_env().send, &SendRecorder::send);
    }
}

// Every way the start-up can fail ends the dialog before it shows, with its error line, and leaves
// the library stopped or never started.
TEST_F(MainDialogTest, FailedStartUpEndsBeforeTheDialogShows) {
    struct Case {
        const char* name;
        std::function<void(FakeLibrary&)> arrange;
        std::string error_line;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> to_start = {"setup", "load_variant", "load_syntax_rules", "start"};
    const std::vector<Case> cases = {
        {"setup exit", [](FakeLibrary& f) { f.setup_result = ui::kIdCancel; }, "", {"setup"}},
        {"variant not loaded", [](FakeLibrary& f) { f.powers = 0; }, "", {"setup", "load_variant"}},
        {"syntax rules refused",
         [](FakeLibrary& f) { f.syntax_ok = false; },
         "",
         {"setup", "load_variant", "load_syntax_rules"}},
        {"port 0",
         [](FakeLibrary&) { server.settings.server_port = 0; },
         "Illegal port number - 0\n",
         {"setup", "load_variant", "load_syntax_rules"}},
        {"port 65536",
         [](FakeLibrary&) { server.settings.server_port = 65536; },
         "Illegal port number - 65536\n",
         {"setup", "load_variant", "load_syntax_rules"}},
        {"library does not start", [](FakeLibrary& f) { f.start_result = 0; }, "Failed to start TCP/IP Server\n",
         to_start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeLibrary();
        server.settings.server_port = 16713;
        reset_logs(log_dir);
        c.arrange(fake);
        MainDialog dialog(fake.startup());
        EXPECT_EQ(dialog.run_modal(), ui::kIdCancel);
        EXPECT_FALSE(dialog.shown());
        EXPECT_TRUE(dialog.ended());
        EXPECT_FALSE(server.server_started);
        EXPECT_EQ(fake.calls, c.calls);
        if (c.error_line.empty()) {
            EXPECT_FALSE(log_exists(ERROR_LOG_FILE));
        } else {
            close_logs();
            EXPECT_EQ(read_log(ERROR_LOG_FILE), c.error_line);
        }
        if (!fake.calls.empty() && fake.calls.back() == "stop") {
            EXPECT_EQ(fake.stop_timeout, 5000u);
        }
    }
}

// What the program writes to one of its standard streams while the object lives, in a file that can
// be read meanwhile. The file's name carries the process id: the temporary folder is shared with every
// other run of these tests on the machine.
class StreamCapture {
public:
    StreamCapture(std::FILE* stream, const std::string& path)
        : stream_(stream), path_(path + "." + std::to_string(::getpid())) {
        std::fflush(stream_);
        saved_ = ::dup(::fileno(stream_));
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, ::fileno(stream_));
        ::close(fd);
    }
    ~StreamCapture() {
        std::fflush(stream_);
        ::dup2(saved_, ::fileno(stream_));
        ::close(saved_);
        std::remove(path_.c_str());
    }
    std::string text() const {
        std::fflush(stream_);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::FILE* stream_;
    std::string path_;
    int saved_ = -1;
};

// The real start-up with the protocol library (the program's env, installed), on a host name that
// gives 127.0.0.1 (the fake's setup dialog, variant and syntax rules), with no wait at closing.
ServerStartup real_library_startup(FakeLibrary& fake) {
    ServerStartup startup = ServerStartup::standard();
    const ServerStartup fakes = fake.startup();
    startup.run_setup = fakes.run_setup;
    startup.load_variant = fakes.load_variant;
    startup.load_syntax_rules = fakes.load_syntax_rules;
    ServerEnv env = program_env();
    env.host_name = [](char* buffer, std::size_t size) {
        std::snprintf(buffer, size, "localhost");
        return 0;
    };
    install_server_env(env);
    startup.close_wait_ms = 0;
    return startup;
}

// The listening line, once the wait for a failure report has passed with none: the address and the
// port, and for a loopback address that only this machine can connect, there.
TEST_F(MainDialogTest, ListeningLineFollowsTheListenWhenNoFailureCame) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "Listening on 192.0.2.7 port 16713\n"},
        {"127.0.1.1",
         "Listening on 127.0.1.1 port 16713 (a loopback address: only this machine can connect, at 127.0.1.1 and "
         "no other address)\n"},
        {"127.0.0.1",
         "Listening on 127.0.0.1 port 16713 (a loopback address: only this machine can connect, at 127.0.0.1 and "
         "no other address)\n"},
        {"128.0.0.1", "Listening on 128.0.0.1 port 16713\n"},
    };
    for (const auto& [address, line] : cases) {
        SCOPED_TRACE(address);
        fake = FakeLibrary();
        fake.address = address;
        fake.listen_confirm_ms = 10;
        StreamCapture out(stdout, ::testing::TempDir() + "main_dialog_listening_out.txt");
        MainDialog dialog(fake.startup());
        run_main(dialog, [&] {
            EXPECT_TRUE(uit::run_until([&] { return !out.text().empty(); }, 5000));
            EXPECT_TRUE(uit::click(dialog, ui::kIdCancel));
        });
        EXPECT_EQ(out.text(), line);
        EXPECT_FALSE(log_exists(ERROR_LOG_FILE));
    }
}

// A listen that fails, or a host name that gives nothing to listen on, is told over the status dialog
// (a message box) and on standard error with the address, the port and the reason, and the error log
// has its line; no listening line is printed, and the dialog stays until the operator's Exit. A second
// report adds nothing.
TEST_F(MainDialogTest, FailedListenIsToldOverTheStatusDialogWhichStaysForExit) {
    struct Case {
        const char* name;
        std::function<void(FakeLibrary&)> arrange;
        std::string told;
        std::string error_line;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> listened = {"setup",           "load_variant", "load_syntax_rules",
                                               "start",           "host_name",    "host_address",
                                               "convert_address", "set_rm",       "listen"};
    const std::string taken = "Cannot listen on 192.0.2.7 port 16713: The address is already in use (error 10048)";
    const std::string unresolved = "Cannot listen on port 16713: the host name arbitrix-host gives no IPv4 address";
    const std::string not_converted = "Failed to convert the host name arbitrix-host into an address\n";
    const std::vector<std::string> to_start = {"setup", "load_variant", "load_syntax_rules", "start", "host_name"};
    auto then = [](std::vector<std::string> calls, std::initializer_list<const char*> more) {
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    const std::vector<Case> cases = {
        {"port taken", [](FakeLibrary& f) { f.listen_error = 10048; }, taken, taken + "\n", listened},
        {"no permission", [](FakeLibrary& f) { f.listen_error = 10013; },
         "Cannot listen on 192.0.2.7 port 16713: Access to the socket was denied (error 10013)",
         "Cannot listen on 192.0.2.7 port 16713: Access to the socket was denied (error 10013)\n", listened},
        {"address of another machine", [](FakeLibrary& f) { f.listen_error = 10049; },
         "Cannot listen on 192.0.2.7 port 16713: The address is not available on this host (error 10049)",
         "Cannot listen on 192.0.2.7 port 16713: The address is not available on this host (error 10049)\n", listened},
        {"a code without a text", [](FakeLibrary& f) { f.listen_error = 1; },
         "Cannot listen on 192.0.2.7 port 16713: error 1", "Cannot listen on 192.0.2.7 port 16713: error 1\n",
         listened},
        {"host name without an address", [](FakeLibrary& f) { f.address_result = -1; }, unresolved, not_converted,
         then(to_start, {"host_address", "stop"})},
        {"address refused by the library", [](FakeLibrary& f) { f.convert_result = 0; }, unresolved, not_converted,
         then(to_start, {"host_address", "convert_address", "stop"})},
        {"host name unreadable", [](FakeLibrary& f) { f.host_result = -1; },
         "Cannot listen on port 16713: the machine's host name cannot be read", not_converted,
         then(to_start, {"stop"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = FakeLibrary();
        reset_logs(log_dir);
        c.arrange(fake);
        fake.listen_confirm_ms = 10;
        std::vector<std::string> boxes;
        uit::set_message_box_hook([&](const std::string& text, ui::Buttons buttons) {
            EXPECT_EQ(buttons, ui::Buttons::Ok);
            boxes.push_back(text);
            return ui::kIdOk;
        });
        StreamCapture out(stdout, ::testing::TempDir() + "main_dialog_failure_out.txt");
        StreamCapture err(stderr, ::testing::TempDir() + "main_dialog_failure_err.txt");
        MainDialog dialog(fake.startup());
        const int result = run_main(dialog, [&] {
            EXPECT_TRUE(uit::run_until([&] { return !boxes.empty(); }, 5000));
            EXPECT_TRUE(dialog.running());
            std::vector<std::uint8_t> again = local(ZRP_LOCAL_EVENT_LISTEN, 10048);
            on_network_message(again.data(), static_cast<int>(again.size()), 0, 0);
            on_queued_messages();
            EXPECT_TRUE(uit::click(dialog, ui::kIdCancel));
        });
        EXPECT_EQ(result, ui::kIdCancel);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].rfind(c.told + ".\n\nNo player can connect to this server. Exit ends the program", 0), 0u)
            << boxes[0];
        EXPECT_EQ(err.text(), "arbitrix: " + c.told + "\n");
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(fake.calls, c.calls);
        close_logs();
        EXPECT_EQ(read_log(ERROR_LOG_FILE), c.error_line);
    }
}

// The port taken on the host's address, with the real protocol library: its report is told.
TEST_F(MainDialogTest, TakenPortIsToldWithTheRealLibrary) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);
    server.settings.server_port = port;
    const ServerStartup startup = real_library_startup(fake);
    std::vector<std::string> boxes;
    uit::set_message_box_hook([&](const std::string& text, ui::Buttons) {
        boxes.push_back(text);
        return ui::kIdOk;
    });
    const std::string told =
        "Cannot listen on 127.0.0.1 port " + std::to_string(port) + ": The address is already in use (error 10048)";
    {
        StreamCapture err(stderr, ::testing::TempDir() + "main_dialog_taken_err.txt");
        MainDialog dialog(startup);
        run_main(dialog, [&] {
            EXPECT_TRUE(uit::run_until([&] { return !boxes.empty(); }, 10000));
            EXPECT_TRUE(uit::click(dialog, ui::kIdCancel));
        });
        EXPECT_EQ(zrp_stop(5000), 1);
        server.view = &StatusView::none();
        EXPECT_EQ(err.text(), "arbitrix: " + told + "\n");
    }
    ::close(holder);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind(told + ".", 0), 0u) << boxes[0];
    close_logs();
    EXPECT_EQ(read_log(ERROR_LOG_FILE), told + "\n");
}

// Exit, Escape, the close box and the end of the game all close the same way: OFF to every introduced
// client with an id above 0, once.
TEST_F(MainDialogTest, ClosingSendsOffToIntroducedClientsOnce) {
    const std::vector<std::pair<const char*, std::function<void(MainDialog&)>>> ways = {
        {"exit", [](MainDialog& d) { EXPECT_TRUE(uit::click(d, ui::kIdCancel)); }},
        {"alt+x", [](MainDialog& d) { uit::press_alt(d, 'x'); }},
        {"escape", [](MainDialog& d) { uit::press_key(d, uit::Key::Escape); }},
        {"close box", [](MainDialog& d) { uit::close_box(d); }},
        {"close_server twice",
         [](MainDialog& d) {
             d.close_server();
             d.close_server();
         }},
    };
    for (const auto& [name, close] : ways) {
        SCOPED_TRACE(name);
        server.clients.clear();
        sent().clear();
        fake = FakeLibrary();
        add_client(1, true, true);
        add_client(2, false, false);  // never introduced itself
        add_client(3, true, false);   // an observer
        add_client(-1, true, true).departed = true;
        MainDialog dialog(fake.startup());
        EXPECT_EQ(run_main(dialog, [&] { close(dialog); }), ui::kIdCancel);
        EXPECT_TRUE(dialog.ended());
        EXPECT_EQ(sent_texts(), (std::vector<std::string>{"1: OFF ", "3: OFF "}));
    }
}

TEST_F(MainDialogTest, ClosingWaitsBeforeTheDialogEnds) {
    ServerStartup startup = fake.startup();
    startup.close_wait_ms = 200;
    MainDialog dialog(startup);
    std::chrono::steady_clock::time_point begin{};
    run_main(dialog, [&] {
        begin = std::chrono::steady_clock::now();
        dialog.close_server();
    });
    const std::chrono::steady_clock::duration waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
}

TEST_F(MainDialogTest, StatusTexts) {
    struct Case {
        bool running, joined, player, map_ready, departed, has_power, eliminated, orders_done, go_flag;
        const char* text;
    };
    const Case cases[] = {
        {false, false, false, false, false, false, false, false, false, "Waiting for name"},
        {false, true, false, false, false, false, false, false, false, "Observing"},
        {false, true, true, false, false, false, false, false, false, "Processing map"},
        {false, true, true, true, false, false, false, false, false, "Ready to play"},
        {true, false, false, false, false, false, false, false, false, "Observing"},
        {true, true, false, true, false, false, false, false, false, "Observing"},
        {true, true, true, true, true, true, true, true, true, "Departed"},
        {true, true, true, true, true, true, false, true, true, "Disconnected"},
        {true, true, true, true, false, true, false, false, true, "Orders Required"},
        {true, true, true, true, false, true, false, true, false, "Go Flag not set"},
        {true, true, true, true, false, true, false, true, true, "Ready to Process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ClientRecord client;
        client.joined = c.joined;
        client.player = c.player;
        client.map_ready = c.map_ready;
        client.departed = c.departed;
        PowerRecord power;
        power.eliminated = c.eliminated;
        power.orders_done = c.orders_done;
        power.go_flag = c.go_flag;
        EXPECT_EQ(client_status_text(client, c.has_power ? &power : nullptr, c.running), c.text);
    }
}

TEST_F(MainDialogTest, TurnTexts) {
    EXPECT_EQ(turn_text(1901, SPR), "Spring 1901 Movement");
    EXPECT_EQ(turn_text(1901, SUM), "Spring 1901 Retreats");
    EXPECT_EQ(turn_text(1902, FAL), "Fall 1902 Movement");
    EXPECT_EQ(turn_text(1902, AUT), "Fall 1902 Retreats");
    EXPECT_EQ(turn_text(1903, WIN), "Winter 1903 Adjustments");
    EXPECT_EQ(turn_text(1904, OFF), " 1904 ");
    EXPECT_EQ(power_text(Token(0x4102)), "FRA ");
}

TEST_F(MainDialogTest, PreGameRowsFollowTheRecords) {
    MainDialog dialog(fake.startup());
    run_main(dialog, [&] {
        ui::ListView list = dialog.list_view(M::ClientList);
        // Accepted: the name given at accept, no version, waiting for its name.
        add_client(3, false, false);
        dialog.update_client_row(3);
        ASSERT_EQ(list.row_count(), 1);
        EXPECT_EQ(row_texts(list, 0), (std::vector<std::string>{"Connection 3", "", "Waiting for name"}));
        EXPECT_EQ(list.item_data(0), 3);
        // Its NME and its map acceptance refresh the same row.
        ClientRecord& c = add_player(3, "Bot", "1.2");
        dialog.update_client_row(3);
        EXPECT_EQ(row_texts(list, 0), (std::vector<std::string>{"Bot", "1.2", "Processing map"}));
        c.map_ready = true;
        dialog.update_client_row(3);
        EXPECT_EQ(row_texts(list, 0), (std::vector<std::string>{"Bot", "1.2", "Ready to play"}));
        // An observer gets its own row; an unknown id none.
        ClientRecord& o = add_client(5, true, false);
        o.name = "Observer";
        dialog.update_client_row(5);
        dialog.update_client_row(9);
        ASSERT_EQ(list.row_count(), 2);
        EXPECT_EQ(row_texts(list, 1), (std::vector<std::string>{"Observer", "", "Observing"}));
        EXPECT_EQ(dialog.find_client_row(5), 1);
        EXPECT_EQ(dialog.find_client_row(9), -1);

        // The calls the server's logic makes on departures.
        dialog.set_row_connection_id(0, -1);
        EXPECT_EQ(dialog.find_client_row(-1), 0);
        EXPECT_EQ(dialog.find_client_row(3), -1);
        dialog.delete_client_rows(5);
        EXPECT_EQ(row_ids(list), (std::vector<std::intptr_t>{-1}));
        dialog.delete_row(0);
        EXPECT_EQ(list.row_count(), 0);

        dialog.show_players_required(4);
        EXPECT_EQ(dialog.text(M::InfoText), "4");
        dialog.show_players_required(-1);
        EXPECT_EQ(dialog.text(M::InfoText), "-1");
        dialog.show_deadline({DeadlineShown::Clock::paused, std::nullopt});
        EXPECT_EQ(dialog.text(M::PauseButton), "&Resume");
        dialog.end(ui::kIdCancel);
    });
}

// The server's own update of the players still required shows on the dialog.
TEST_F(MainDialogTest, PlayersRequiredCountsReadyPlayersOnly) {
    MainDialog dialog(fake.startup());
    run_main(dialog, [&] {
        add_player(1, "A", "1").map_ready = true;
        add_player(2, "B", "1");                      // has not accepted the map
        add_client(3, true, false).map_ready = true;  // an observer
        EXPECT_EQ(update_players_required(server), 6);
        EXPECT_EQ(dialog.text(M::InfoText), "6");
        dialog.end(ui::kIdCancel);
    });
}

// Three players (FRA, AUS, ENG) and an observer, started in the game view.
std::time_t fixed_clock() { return 1'000'000; }

class GameViewTest : public DialogTest {
protected:
    void add_game() {
        add_player(4, "Zed", "2.0", Token(0x4102));  // FRA
        add_player(1, "Bob", "1.0", Token(0x4100));  // AUS
        add_player(2, "Bob", "0.9", Token(0x4101));  // ENG
        ClientRecord& o = add_client(3, true, false);
        o.name = "Observer";
        server.powers[Token(0x4102)].centres = 3;
        server.powers[Token(0x4102)].units = 3;
        server.powers[Token(0x4100)].centres = 3;
        server.powers[Token(0x4100)].units = 4;
        server.powers[Token(0x4101)].centres = 5;
        server.powers[Token(0x4101)].units = 2;
        server.game_running = true;
        server.initial_turn = Turn{1901, SPR};
    }
    // The game of add_game with the deadline 65 s away on a clock that stands still, the game view
    // shown and its countdown timer started.
    void show_game_counting_down(MainDialog& dialog) {
        add_game();
        server_env().clock = &fixed_clock;
        server.deadline_running = true;
        server.deadline = fixed_clock() + 65;
        dialog.show_deadline({DeadlineShown::Clock::running, std::nullopt});
        dialog.show_game_view();
    }
    // The game of add_game in the game view with names shown; check runs in the dialog, given its
    // list and FRA's row, and the dialog ends after it.
    void run_game_with_names(const std::function<void(MainDialog&, ui::ListView, int)>& check) {
        server.settings.show_power_assignments = true;
        MainDialog dialog(fake.startup());
        run_main(dialog, [&] {
            add_game();
            dialog.show_game_view();
            check(dialog, dialog.list_view(M::ClientList), dialog.find_client_row(4));
            dialog.end(ui::kIdCancel);
        });
    }
};

TEST_F(GameViewTest, ColumnsRowsAndTurnWithAndWithoutNames) {
    for (const bool names : {true, false}) {
        SCOPED_TRACE(names);
        server.settings.show_power_assignments = names;
        MainDialog dialog(fake.startup());
        run_main(dialog, [&] {
            add_game();
            dialog.update_client_row(4);  // pre-game rows, dropped by the game view
            dialog.show_game_view();
            ui::ListView list = dialog.list_view(M::ClientList);
            std::vector<std::pair<std::string, int>> columns;
            for (int c = 0; c < list.column_count(); ++c)
                columns.emplace_back(list.column_heading(c), list.column_width(c));
            if (names) {
                EXPECT_EQ(columns, (std::vector<std::pair<std::string, int>>{{"Name", 80},
                                                                             {"Version", 80},
                                                                             {"Power", 50},
                                                                             {"Centres", 55},
                                                                             {"Units", 40},
                                                                             {"Status", 100}}));
                // Sorted by name, then version; the observer last.
                EXPECT_EQ(row_ids(list), (std::vector<std::intptr_t>{2, 1, 4, 3}));
                EXPECT_EQ(row_texts(list, 0),
                          (std::vector<std::string>{"Bob", "0.9", "ENG ", "5", "2", "Orders Required"}));
                EXPECT_EQ(row_texts(list, 3), (std::vector<std::string>{"Observer", "", "", "", "", "Observing"}));
                grab(dialog, "main_dialog_game.png");
            } else {
                EXPECT_EQ(columns, (std::vector<std::pair<std::string, int>>{
                                       {"Power", 50}, {"Centres", 55}, {"Units", 40}, {"Status", 100}}));
                // Sorted by power.
                EXPECT_EQ(row_ids(list), (std::vector<std::intptr_t>{1, 2, 4, 3}));
                EXPECT_EQ(row_texts(list, 2), (std::vector<std::string>{"FRA ", "3", "3", "Orders Required"}));
                EXPECT_EQ(row_texts(list, 3), (std::vector<std::string>{"Observer", "", "", "Observing"}));
            }
            EXPECT_EQ(dialog.status_column(), names ? 5 : 3);
            EXPECT_EQ(dialog.text(M::InfoCaption), "Current Turn");
            EXPECT_EQ(dialog.text(M::InfoText), "Spring 1901 Movement");
            dialog.end(ui::kIdCancel);
        });
    }
}

TEST_F(GameViewTest, RowsDuringTheGame) {
    run_game_with_names([&](MainDialog& dialog, ui::ListView list, int fra) {
        // Orders and go flag, centres and units refresh; name, version and power stay.
        PowerRecord& p = server.powers[Token(0x4102)];
        p.orders_done = true;
        p.centres = 6;
        p.units = 5;
        server.clients[4].name = "Changed";
        dialog.update_client_row(4);
        EXPECT_EQ(row_texts(list, fra), (std::vector<std::string>{"Zed", "2.0", "FRA ", "6", "5", "Go Flag not set"}));
        p.go_flag = true;
        dialog.show_turn(1902, WIN);
        EXPECT_EQ(list.item_text(fra, 5), "Ready to Process");
        EXPECT_EQ(dialog.text(M::InfoText), "Winter 1902 Adjustments");

        // An observer joining during the game gets a new row; an existing observer row is kept.
        add_client(7, false, false);
        dialog.update_client_row(7);
        dialog.update_client_row(7);
        EXPECT_EQ(dialog.find_client_row(7), 4);
        EXPECT_EQ(row_texts(list, 4), (std::vector<std::string>{"Observer", "", "", "", "", "Observing"}));
        EXPECT_EQ(list.row_count(), 5);

        // A player without a row is reported and not re-created.
        add_player(9, "Late", "1", Token(0x4103));
        dialog.update_client_row(9);
        EXPECT_EQ(list.row_count(), 5);
        close_logs();
        EXPECT_EQ(read_log(ERROR_LOG_FILE), "No entry found in ListCtrl for client\n");
    });
}

// The records' changes show at the paint interval's tick, each changed cell set once however many
// messages changed it; what the rows show then is what showing every change at once would show.
TEST_F(GameViewTest, ChangedRowsShowAtThePaintInterval) {
    run_game_with_names([&](MainDialog& dialog, ui::ListView list, int fra) {
        const int aus = dialog.find_client_row(1);
        const std::vector<std::string> aus_before = row_texts(list, aus);
        uit::CellChanges cells(dialog, M::ClientList);
        // A burst of messages from FRA: orders, then its go flag, a centre won on the way.
        PowerRecord& p = server.powers[Token(0x4102)];
        p.orders_done = true;
        dialog.client_changed(4);
        p.centres = 4;
        for (int n = 0; n < 50; ++n) dialog.client_changed(4);
        p.go_flag = true;
        dialog.client_changed(4);
        dialog.client_changed(1);  // AUS's records say what its row shows
        EXPECT_EQ(row_texts(list, fra), (std::vector<std::string>{"Zed", "2.0", "FRA ", "3", "3", "Orders Required"}));
        EXPECT_EQ(cells.count(), 0);
        EXPECT_TRUE(uit::run_until([&] { return list.item_text(fra, 5) == "Ready to Process"; }, 5000));
        EXPECT_EQ(row_texts(list, fra), (std::vector<std::string>{"Zed", "2.0", "FRA ", "4", "3", "Ready to Process"}));
        EXPECT_EQ(row_texts(list, aus), aus_before);
        EXPECT_EQ(cells.count(), 2);  // FRA's centres and status

        // A player's row missing is reported for each change as it comes, before any tick.
        add_player(9, "Late", "1", Token(0x4103));
        for (int n = 0; n < 3; ++n) dialog.client_changed(9);
        close_logs();
        EXPECT_EQ(read_log(ERROR_LOG_FILE),
                  "No entry found in ListCtrl for client\n"
                  "No entry found in ListCtrl for client\n"
                  "No entry found in ListCtrl for client\n");
    });
}

// Whatever changes the rows themselves first brings the rows that wait up to date: a client's row
// goes through the same states as when each change showed at once.
TEST_F(MainDialogTest, RowsWaitingForTheTickComeFirst) {
    MainDialog dialog(fake.startup());
    run_main(dialog, [&] {
        ui::ListView list = dialog.list_view(M::ClientList);
        add_client(3, false, false);
        add_client(5, false, false);
        dialog.client_added(3);
        dialog.client_added(5);
        // NME from 3, then 5 accepted again elsewhere: 3's row shows its name before the next change.
        ClientRecord& c = add_player(3, "Bot", "1.2");
        dialog.client_changed(3);
        dialog.client_removed(5);
        EXPECT_EQ(row_texts(list, 0), (std::vector<std::string>{"Bot", "1.2", "Processing map"}));
        EXPECT_EQ(row_ids(list), (std::vector<std::intptr_t>{3}));
        // A change of a client whose record goes before the tick leaves no row behind it.
        ClientRecord& d = add_client(6, false, false);
        dialog.client_added(6);
        d.name = "Gone";
        dialog.client_changed(6);
        server.clients.erase(6);
        dialog.client_removed(6);
        EXPECT_EQ(row_ids(list), (std::vector<std::intptr_t>{3}));
        // A new connection's row comes after the change before it has shown.
        c.map_ready = true;
        dialog.client_changed(3);
        add_client(7, false, false);
        dialog.client_added(7);
        EXPECT_EQ(row_texts(list, 0), (std::vector<std::string>{"Bot", "1.2", "Ready to play"}));
        EXPECT_EQ(row_ids(list), (std::vector<std::intptr_t>{3, 7}));
        dialog.end(ui::kIdCancel);
    });
}

TEST_F(GameViewTest, ColumnClicksSort) {
    struct Case {
        bool running;
        bool names;
        int column;
        std::vector<std::intptr_t> order;
    };
    // Rows start in the order 3, 4, 1, 2 each time.
    const Case cases[] = {
        // Before the game: Name and Version sort; players before the non-player.
        {false, true, 0, {2, 1, 4, 3}},
        {false, true, 1, {2, 1, 4, 3}},
        {false, true, 2, {3, 4, 1, 2}},
        // During the game with names: Version sorts by name.
        {true, true, 1, {2, 1, 4, 3}},
        {true, true, 2, {1, 2, 4, 3}},  // power
        {true, true, 3, {2, 1, 4, 3}},  // centres 5, 3 (units 4), 3 (units 3)
        {true, true, 4, {1, 4, 2, 3}},  // units 4, 3, 2
        {true, true, 5, {3, 4, 1, 2}},  // status does not sort
        // Without names the power column comes first.
        {true, false, 0, {1, 2, 4, 3}},
        {true, false, 1, {2, 1, 4, 3}},
        {true, false, 2, {1, 4, 2, 3}},
        {true, false, 3, {3, 4, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.running << c.names << c.column);
        server.clients.clear();
        server.powers.clear();
        server.game_running = false;
        server.settings.show_power_assignments = c.names;
        MainDialog dialog(fake.startup());
        run_main(dialog, [&] {
            add_game();
            if (c.running) {
                dialog.show_game_view();
            } else {
                server.game_running = false;
                for (int id : {3, 4, 1, 2}) dialog.update_client_row(id);
            }
            ui::ListView list = dialog.list_view(M::ClientList);
            // Put the rows into a known order first: descending connection id but the observer first.
            list.sort_items([](std::intptr_t a, std::intptr_t b) {
                const auto key = [](std::intptr_t id) { return id == 3 ? 100 : id == 4 ? 50 : -id; };
                return key(b) - key(a);
            });
            ASSERT_EQ(row_ids(list), (std::vector<std::intptr_t>{3, 4, 1, 2}));
            EXPECT_TRUE(uit::click_column(dialog, M::ClientList, c.column));
            EXPECT_EQ(row_ids(list), c.order);
            dialog.end(ui::kIdCancel);
        });
    }
}

TEST_F(GameViewTest, Comparators) {
    add_game();
    server.clients[5] = server.clients[4];  // same name, version: the power decides
    server.clients[5].power = Token(0x4105);
    EXPECT_LT(M::compare_by_name(4, 5), 0);
    EXPECT_GT(M::compare_by_name(5, 4), 0);
    EXPECT_EQ(M::compare_by_name(4, 4), 0);
    EXPECT_LT(M::compare_by_version(2, 1), 0);  // "0.9" before "1.0"
    // Name comparison is case-sensitive: upper case first.
    server.clients[1].name = "bob";
    EXPECT_LT(M::compare_by_name(4, 1), 0);
    // Players first; non-players (observers, unknown ids) are equal.
    EXPECT_LT(M::compare_by_power(4, 3), 0);
    EXPECT_GT(M::compare_by_units(3, 4), 0);
    EXPECT_EQ(M::compare_by_centres(3, 99), 0);
    EXPECT_LT(M::compare_by_name(1, 99), 0);
    // Centres and units ties.
    server.powers[Token(0x4100)].centres = 3;
    server.powers[Token(0x4100)].units = 3;
    EXPECT_EQ(M::compare_by_centres(1, 4), 0);
    EXPECT_EQ(M::compare_by_units(1, 4), 0);
    // Power, centres and units do not sort before the game.
    server.game_running = false;
    EXPECT_EQ(M::compare_by_power(1, 4), 0);
    EXPECT_EQ(M::compare_by_centres(2, 4), 0);
    EXPECT_EQ(M::compare_by_units(1, 2), 0);
}

// The countdown timer and the Pause button drive the deadline clock.
TEST_F(GameViewTest, TimerAndPauseDriveTheDeadlineClock) {
    MainDialog dialog(fake.startup());
    run_main(dialog, [&] {
        show_game_counting_down(dialog);
        EXPECT_TRUE(uit::run_until([&] { return dialog.text(M::CountdownText) == "1:05"; }, 2000));

        EXPECT_TRUE(uit::click(dialog, M::PauseButton));
        EXPECT_TRUE(server.deadline_paused);
        EXPECT_EQ(dialog.text(M::PauseButton), "&Resume");
        EXPECT_TRUE(uit::click(dialog, M::PauseButton));
        EXPECT_FALSE(server.deadline_paused);
        EXPECT_EQ(dialog.text(M::PauseButton), "&Pause");
        EXPECT_EQ(sent_texts(),
                  (std::vector<std::string>{"1: NOT ( TME ( 65 ) ) ", "2: NOT ( TME ( 65 ) ) ",
                                            "3: NOT ( TME ( 65 ) ) ", "4: NOT ( TME ( 65 ) ) ", "1: TME ( 65 ) ",
                                            "2: TME ( 65 ) ", "3: TME ( 65 ) ", "4: TME ( 65 ) "}));
        dialog.end(ui::kIdCancel);
    });
}

// A status dialog that looks into the information dialogs it opens.
class WatchedMainDialog : public MainDialog {
public:
    using MainDialog::MainDialog;
    std::function<void(ConnectionInfoDialog&)> watch;
    std::function<void(GameSummaryDialog&)> watch_summary;

protected:
    void run_connection_info(ConnectionInfoDialog& info) override { watch(info); }
    void run_summary(GameSummaryDialog& summary) override { watch_summary(summary); }
};

TEST_F(GameViewTest, DoubleClickOpensTheRowsConnection) {
    server.settings.show_power_assignments = true;
    WatchedMainDialog dialog(fake.startup());
    std::vector<std::pair<int, std::string>> opened;
    dialog.watch = [&](ConnectionInfoDialog& info) {
        run_with(info, [&] {
            opened.emplace_back(info.ConnectionId, info.text(ConnectionInfoDialog::ClientNameEdit));
            EXPECT_TRUE(uit::click(info, ui::kIdOk));
        });
    };
    run_main(dialog, [&] {
        add_game();
        dialog.show_game_view();
        EXPECT_TRUE(uit::double_click_row(dialog, M::ClientList, dialog.find_client_row(4)));
        EXPECT_TRUE(uit::double_click_row(dialog, M::ClientList, -1));  // below the last row
        dialog.end(ui::kIdCancel);
    });
    EXPECT_EQ(opened, (std::vector<std::pair<int, std::string>>{{4, "Zed"}, {0, ""}}));
}

// end_game: the summary runs modally on top of the status dialog, then the server closes.
TEST_F(GameViewTest, EndOfGameShowsTheSummaryThenCloses) {
    add_game();
    server.solo_declared = true;
    server.solo_power = Token(0x4101);
    game.current_year = 1907;
    WatchedMainDialog dialog(fake.startup());
    std::string summary_text;
    dialog.watch_summary = [&](GameSummaryDialog& summary) {
        run_with(summary, [&] {
            // The status dialog still runs underneath; the game is over.
            EXPECT_TRUE(dialog.running());
            EXPECT_FALSE(server.game_running);
            EXPECT_TRUE(server.game_over);
            EXPECT_TRUE(sent().empty());
            summary_text = summary.text(GameSummaryDialog::SummaryEdit);
            uit::press_key(summary, uit::Key::Enter);  // Exit is the default button
        });
    };
    run_main(dialog, [&] {
        end_game(server);
        EXPECT_TRUE(dialog.ended());
    });
    EXPECT_EQ(summary_text.substr(0, 33), "Solo Declared in 1907. Winner is ");
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{"1: OFF ", "2: OFF ", "3: OFF ", "4: OFF "}));
}

// From the close on the dialog stays live until its close wait is over, while the server does nothing
// more: no second OFF, no Pause (no notices after the OFF), no connection's details, no countdown tick,
// and what the library delivers stays queued (no connection is admitted).
TEST_F(GameViewTest, WhileClosingTheServerDoesNothingMore) {
    ServerStartup startup = fake.startup();
    // Longer than the countdown's period, so that a tick would come within it.
    startup.close_wait_ms = 2 * COUNTDOWN_PERIOD_MS;
    WatchedMainDialog dialog(startup);
    int opened = 0;
    dialog.watch = [&](ConnectionInfoDialog&) { ++opened; };
    run_main(dialog, [&] {
        show_game_counting_down(dialog);
        dialog.close_server();
        EXPECT_TRUE(dialog.running());
        EXPECT_TRUE(dialog.ended());
        EXPECT_TRUE(uit::click(dialog, M::PauseButton));
        EXPECT_TRUE(uit::double_click_row(dialog, M::ClientList, 0));
        EXPECT_TRUE(uit::click(dialog, ui::kIdCancel));
        uit::press_key(dialog, uit::Key::Escape);
        dialog.close_server();
        std::vector<std::uint8_t> accepted = local(ZRP_LOCAL_EVENT_ACCEPTED, 0);
        on_network_message(accepted.data(), static_cast<int>(accepted.size()), 5, 0);
    });
    EXPECT_FALSE(dialog.running());
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{"1: OFF ", "2: OFF ", "3: OFF ", "4: OFF "}));
    EXPECT_FALSE(server.deadline_paused);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(dialog.text(M::CountdownText), "");
    EXPECT_EQ(server.clients.count(5), 0u);
    EXPECT_EQ(server.message_queue.size(), 1u);
}

// What the library holds for each connection, as the close's drain asks for it, and the steady clock.
struct DrainFakes {
    static std::map<std::int32_t, std::uint64_t> held;
    static int asked;
    static std::int64_t now_ms;
    static std::uint64_t held_bytes(std::int32_t id) {
        ++asked;
        const auto it = held.find(id);
        return it == held.end() ? 0 : it->second;
    }
    static std::int64_t milliseconds() { return now_ms; }
};
std::map<std::int32_t, std::uint64_t> DrainFakes::held;
int DrainFakes::asked = 0;
std::int64_t DrainFakes::now_ms = 0;

class ClosingDrainTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        DrainFakes::held.clear();
        DrainFakes::asked = 0;
        DrainFakes::now_ms = 1'000'000;
        server_env().library_held_bytes = &DrainFakes::held_bytes;
        server_env().milliseconds = &DrainFakes::milliseconds;
        add_client(1, true, true);
        add_client(2, false, false);  // never introduced itself
        add_client(3, true, false);   // an observer
        add_client(-1, true, true).departed = true;
    }

    // A status dialog with a short close wait, closed inside its loop; arrange runs once the drain
    // has looked a few times (the dialog still running), and the dialog must then end by itself.
    void close_and_drain(const std::function<void(MainDialog&)>& arrange) {
        ServerStartup startup = fake.startup();
        startup.close_wait_ms = 10;
        MainDialog dialog(startup);
        run_main(dialog, [&] {
            dialog.close_server();
            const int before = DrainFakes::asked;
            if (arrange) {
                EXPECT_TRUE(uit::run_until([&] { return DrainFakes::asked >= before + 3; }, 5000));
                EXPECT_TRUE(dialog.running());
                arrange(dialog);
            }
            EXPECT_TRUE(uit::run_until([&] { return !dialog.running(); }, 5000));
            if (dialog.running()) dialog.end(ui::kIdCancel);  // the failure is reported; no hang
        });
    }
};

// After the close wait the dialog ends once the library holds nothing for an introduced client: what
// it holds for a connection that never introduced itself, or under a departed id, does not count.
TEST_F(ClosingDrainTest, EndsOnceNothingIsHeldForAnIntroducedClient) {
    struct Case {
        const char* name;
        std::map<std::int32_t, std::uint64_t> held;
        bool waits;
    };
    const Case cases[] = {
        {"nothing held", {}, false},
        {"held for a connection not introduced and a departed id", {{2, 100}, {-1, 100}}, false},
        {"held for a player", {{1, 100}, {2, 100}}, true},
        {"held for an observer", {{3, 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrainFakes::held = c.held;
        sent().clear();
        close_and_drain(c.waits ? [](MainDialog&) { DrainFakes::held.clear(); } : std::function<void(MainDialog&)>());
        EXPECT_EQ(sent_texts(), (std::vector<std::string>{"1: OFF ", "3: OFF "}));
    }
}

// A client that never takes what is held for it keeps the dialog CLOSE_DRAIN_MS at most.
TEST_F(ClosingDrainTest, EndsWhenTheDrainTimeIsPast) {
    DrainFakes::held = {{1, 100}};
    close_and_drain([](MainDialog& dialog) {
        DrainFakes::now_ms += CLOSE_DRAIN_MS - 1;
        const int before = DrainFakes::asked;
        EXPECT_TRUE(uit::run_until([&] { return DrainFakes::asked >= before + 2; }, 5000));
        EXPECT_TRUE(dialog.running());
        DrainFakes::now_ms += 1;
    });
}

// Before the window shows (a start-up that failed) there is nobody to wait for: the dialog ends at
// once whatever its close wait.
TEST_F(MainDialogTest, FailedStartUpEndsWithoutTheCloseWait) {
    ServerStartup startup = fake.startup();
    startup.close_wait_ms = 600000;
    fake.setup_result = ui::kIdCancel;
    MainDialog dialog(startup);
    EXPECT_EQ(dialog.run_modal(), ui::kIdCancel);
    EXPECT_FALSE(dialog.shown());
}

// A termination signal's close (close_with_all_dialogs): the dialog open over the status dialog stays
// through the close wait and ends with it. Once the closing has begun, it changes nothing: the other
// dialog then stays.
TEST_F(GameViewTest, SignalsCloseEndsTheOtherDialogsWithTheStatusDialog) {
    for (const bool closing_before : {false, true}) {
        SCOPED_TRACE(closing_before);
        sent().clear();
        ServerStartup startup = fake.startup();
        startup.close_wait_ms = 10;
        WatchedMainDialog dialog(startup);
        int info_result = -2;
        dialog.watch = [&](ConnectionInfoDialog& info) {
            info_result = run_with(info, [&] {
                if (closing_before) dialog.close_server();
                dialog.close_with_all_dialogs();
                EXPECT_TRUE(dialog.running());
                EXPECT_TRUE(uit::run_until([&] { return !dialog.running(); }, 5000));
                if (closing_before) {
                    EXPECT_TRUE(info.running());
                    info.end(ui::kIdOk);
                }
            });
        };
        run_main(dialog, [&] {
            add_game();
            dialog.show_game_view();
            EXPECT_TRUE(uit::double_click_row(dialog, M::ClientList, 0));
            if (dialog.running()) dialog.end(ui::kIdCancel);
        });
        EXPECT_EQ(info_result, closing_before ? ui::kIdOk : ui::kIdCancel);
        EXPECT_EQ(sent_texts(), (std::vector<std::string>{"1: OFF ", "2: OFF ", "3: OFF ", "4: OFF "}));
    }
}

// The network thread's callback wakes the dialog, which routes the queued messages; once the dialog
// has ended nothing more is routed.
TEST_F(MainDialogTest, QueuedMessagesAreRoutedWhileTheDialogRuns) {
    MainDialog dialog(fake.startup());
    run_main(dialog, [&] {
        std::thread network([] {
            for (int id : {1, 2}) {
                std::vector<std::uint8_t> accepted = local(4, 0);
                on_network_message(accepted.data(), static_cast<int>(accepted.size()), id, 0);
            }
        });
        network.join();
        EXPECT_TRUE(uit::run_until([&] { return dialog.list_view(M::ClientList).row_count() == 2; }, 5000));
        EXPECT_EQ(row_texts(dialog.list_view(M::ClientList), 1),
                  (std::vector<std::string>{"Connection 2", "", "Waiting for name"}));
        dialog.close_server();
        std::vector<std::uint8_t> accepted = local(4, 0);
        on_network_message(accepted.data(), static_cast<int>(accepted.size()), 3, 0);
        on_queued_messages();
    });
    EXPECT_EQ(server.clients.size(), 2u);
    EXPECT_EQ(server.message_queue.size(), 1u);
}

// A port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(s);
    return ok ? ntohs(address.sin_port) : 0;
}

// The start-up against the real protocol library, on a host name that gives 127.0.0.1: a client that
// connects shows as a row, and the library stops after the dialog has ended.
TEST_F(MainDialogTest, ListensWithTheRealLibrary) {
    const int port = free_loopback_port();
    ASSERT_NE(port, 0);
    server.settings.server_port = port;
    const ServerStartup startup = real_library_startup(fake);
    int client = -1;
    {
        StreamCapture out(stdout, ::testing::TempDir() + "main_dialog_real_out.txt");
        MainDialog dialog(startup);
        run_main(dialog, [&] {
            ASSERT_TRUE(server.server_started);
            // The line tells where it listens, once the wait for a failure report has passed.
            EXPECT_TRUE(uit::run_until([&] { return !out.text().empty(); }, 10000));
            EXPECT_EQ(out.text(), "Listening on 127.0.0.1 port " + std::to_string(port) +
                                      " (a loopback address: only this machine can connect, at 127.0.0.1 and no "
                                      "other address)\n");
            client = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool connected = false;
            for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
                connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                if (!connected) uit::run_until([] { return false; }, 20);
            }
            EXPECT_TRUE(connected);
            ui::ListView list = dialog.list_view(M::ClientList);
            EXPECT_TRUE(uit::run_until([&] { return list.row_count() == 1; }, 5000));
            EXPECT_EQ(row_texts(list, 0), (std::vector<std::string>{"Connection 1", "", "Waiting for name"}));
            EXPECT_TRUE(uit::click(dialog, ui::kIdCancel));
        });
        EXPECT_EQ(zrp_stop(5000), 1);
        server.view = &StatusView::none();
    }
    if (client >= 0) ::close(client);
}

}  // namespace
}  // namespace arbitrix::test
