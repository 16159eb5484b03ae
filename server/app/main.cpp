// The Arbitrix program: the application object runs the status dialog modally, and the whole server
// runs inside that dialog. When it has ended the protocol library is stopped and the logs are closed.
// SIGTERM, SIGINT and SIGHUP end it as the status dialog's Exit does (OFF to every introduced client,
// the close wait), whatever dialog or message box is open then; the program then ends with status 0.
// A termination signal that comes before the dialogs run ends it at once, also with status 0 (nothing
// has started that needs closing); one that comes once the closing has begun changes nothing.
//
// It takes no argument but --help. Its dialogs need a display: started without one it can use, it says
// so in one line on standard error and ends with status 2, before the toolkit would abort the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "intake_gate.h"
#include "logs.h"
#include "main_dialog.h"
#include "program_env.h"
#include "server_env.h"
#include "server_state.h"
#include "ui.h"

namespace arbitrix {

class ServerApp {
public:
    // Runs the whole program; false, so that the application ends when it returns.
    bool init_instance();
    // A termination signal, on the GUI thread: the status dialog closes as by Exit, then every other
    // dialog and box that is open ends, so that the closing goes on as after Exit.
    static void on_termination_signal(int signal);

private:
    static MainDialog* status_;  // while it exists
};

MainDialog* ServerApp::status_ = nullptr;

void ServerApp::on_termination_signal(int signal) {
    // Told once: a second signal (the terminal's and the script's, say) finds the closing under way.
    static bool told = false;
    if (!told) std::fprintf(stderr, "arbitrix: %s: the server closes as by Exit\n", ::strsignal(signal));
    told = true;
    // The status dialog ends the others once its close wait is over: ending them all now would end it
    // too, before the library has written the clients' OFF.
    if (status_ != nullptr) {
        status_->close_with_all_dialogs();
    } else {
        ui::Application::end_all_dialogs(ui::kIdCancel);
    }
}

bool ServerApp::init_instance() {
    // Everything the server calls outside itself: the library, the host's name and address, the clocks.
    install_server_env(program_env());
    {
        MainDialog status;
        status_ = &status;
        status.run_modal();
        status_ = nullptr;
        // Whatever the library still delivers is dropped from here on, and nothing of it reaches the
        // dialog or the records, even should the library's thread outlive its stop.
        intake_gate.stop();
        if (server.server_started) server_env().stop(5000);
        server.view = &StatusView::none();
        server.message_queue.clear();
    }
    close_logs();
    return false;
}

ServerApp the_app;

namespace {

constexpr int EXIT_NO_DISPLAY = 2;
constexpr int EXIT_BAD_ARGUMENT = 2;

constexpr const char* HELP =
    "usage: arbitrix [--help]\n"
    "\n"
    "Arbitrix, a game server for Tessarch. The operator sets a game up in its setup dialog (variant,\n"
    "press level, deadlines, port) and presses New Game; the server then listens on the first IPv4\n"
    "address of the machine's host name, prints \"Listening on ADDRESS port PORT\", accepts the players\n"
    "and observers (client programs over TCP), runs every turn and shows the result in a summary dialog,\n"
    "whose Exit ends it. It takes no other argument: the setup dialog configures one run.\n"
    "\n"
    "Starting it: scripts/run.sh in the source tree builds it and starts it in a folder of its own for\n"
    "each run (made from data/, under runs/), on a virtual display when there is no X display. Started\n"
    "by hand it needs an X display (DISPLAY) and its data files in the working folder: variants/,\n"
    "levels.txt and server_language.txt, as in data/.\n"
    "\n"
    "What it writes, in its working folder: errorlog.txt, a line for each failure (created by the run's\n"
    "first failure, replacing an earlier run's file); with \"Log all Messages\" ticked, tcpiplog.txt\n"
    "(every game message, likewise replaced), a connection log for each connection (*.clg) and the\n"
    "network trace tcpip_output.txt. Each file rolls over into a .bak file at its size limit.\n"
    "\n"
    "SIGTERM, SIGINT and SIGHUP end it as its Exit button does: every player is told OFF first.\n"
    "Exit status: 0 when it has ended (Exit, the end of the game, a termination signal); 2 without a\n"
    "display it can use, or with a wrong argument.\n";

constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// A termination signal that came before the application took them over.
volatile sig_atomic_t g_early_signal = 0;

extern "C" void note_early_signal(int signal) { g_early_signal = signal; }

// From the program's first step on, a termination signal is noted rather than ending the process in
// the middle of its start; it interrupts the display's test.
void note_termination_signals() {
    struct sigaction action {};
    action.sa_handler = note_early_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int s : TERMINATION_SIGNALS) ::sigaction(s, &action, nullptr);
}

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Whether the toolkit opens its display: tried in a child process first, since the toolkit ends the
// process that cannot open one. The child leaves no core file and says nothing; true when it cannot
// be tried, so that the toolkit has its say.
bool display_opens() {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return true;
    if (child == 0) {
        const struct rlimit no_core = {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        { ui::Application probe; }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return true;
        if (g_early_signal != 0) {
            // The program ends anyway; the test is not waited for.
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return true;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// What is missing before any display is tried: the toolkit would look for one that is not named.
std::string display_not_named() {
    const std::string platform = env_text("QT_QPA_PLATFORM");
    if (starts_with(platform, "wayland")) {
        return env_text("WAYLAND_DISPLAY").empty() ? "no display: WAYLAND_DISPLAY is not set" : "";
    }
    if (!platform.empty() && !starts_with(platform, "xcb")) return "";
    if (!env_text("DISPLAY").empty() || (platform.empty() && !env_text("WAYLAND_DISPLAY").empty())) return "";
    return "no display: DISPLAY is not set";
}

// Why the display that is named did not open, in words.
std::string display_failure() {
    const std::string platform = env_text("QT_QPA_PLATFORM");
    const std::string x_display = env_text("DISPLAY");
    if (!platform.empty() && !starts_with(platform, "xcb") && !starts_with(platform, "wayland")) {
        return "the display platform QT_QPA_PLATFORM=" + platform + " cannot be started";
    }
    if (starts_with(platform, "wayland") || x_display.empty()) {
        return "the Wayland display " + env_text("WAYLAND_DISPLAY") + " cannot be opened";
    }
    return "the X display " + x_display + " cannot be opened (no X server there, or this user may not use it)";
}

// A termination signal came before the dialogs ran: nothing to close.
int ended_before_start() {
    for (int s : TERMINATION_SIGNALS) ::signal(s, SIG_IGN);
    std::fprintf(stderr, "arbitrix: %s: the program ends before its start\n", ::strsignal(g_early_signal));
    return 0;
}

// The first argument that is not --help, or a second --help; none for no argument or --help alone.
const char* wrong_argument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg != "--help" && arg != "-h") return argv[i];
    }
    return argc > 2 ? argv[2] : nullptr;
}

}  // namespace

}  // namespace arbitrix

#if defined(__SANITIZE_ADDRESS__)
// Leak checking in sanitizer builds: the system's message-bus library keeps a buffer it never frees
// when the toolkit talks to a desktop session; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
#endif

int main(int argc, char** argv) {
    using namespace arbitrix;
    note_termination_signals();
    if (const char* wrong = wrong_argument(argc, argv)) {
        std::fprintf(stderr, "arbitrix: %s: no such argument (arbitrix --help tells what it takes)\n", wrong);
        return EXIT_BAD_ARGUMENT;
    }
    if (argc == 2) {
        std::fputs(HELP, stdout);
        return 0;
    }
    std::string missing = display_not_named();
    if (missing.empty() && !display_opens()) missing = display_failure();
    if (g_early_signal != 0) return ended_before_start();
    if (!missing.empty()) {
        std::fprintf(stderr,
                     "arbitrix: %s; its dialogs need a display (scripts/run.sh provides one: a virtual display "
                     "where there is no X display)\n",
                     missing.c_str());
        return EXIT_NO_DISPLAY;
    }

    auto application = std::make_unique<ui::Application>();
    application->set_title("Arbitrix");
    if (!application->on_termination_signal(&ServerApp::on_termination_signal)) {
        std::fprintf(stderr, "arbitrix: SIGTERM, SIGINT and SIGHUP cannot be caught; they end the program at once\n");
    }
    // A signal noted before the handler above took over ends the program before anything has started.
    if (g_early_signal == 0) the_app.init_instance();
    // The server has closed: a termination signal from here on (a late one, or a second sender's: the
    // script forwards the one its process group got too) would only turn the clean end into a killed
    // one. Ignored before the application goes, so that none finds the default action in between.
    for (int s : TERMINATION_SIGNALS) ::signal(s, SIG_IGN);
    application.reset();
    if (g_early_signal != 0) return ended_before_start();
    return 0;
}
