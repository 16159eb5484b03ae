// The Arbitrix program: the application object runs the status dialog modally, and the whole server
// runs inside that dialog. When it has ended the protocol library is stopped and the logs are closed.
// SIGTERM, SIGINT and SIGHUP end it as the status dialog's Exit does (OFF to every introduced client,
// the close wait), whatever dialog or message box is open then; the program then ends with status 0.
#include <cstdio>
#include <cstring>

#include "logs.h"
#include "main_dialog.h"
#include "server_state.h"
#include "ui.h"
#include "zrplink.h"

namespace arbitrix {

class ServerApp {
public:
    // Runs the whole program; false, so that the application ends when it returns.
    bool init_instance();
    // A termination signal, on the GUI thread: the status dialog closes as by Exit, then every other
    // dialog and box that is open ends, so that the closing goes on as after Exit.
    static void on_termination_signal(int signal);
};

void ServerApp::on_termination_signal(int signal) {
    std::fprintf(stderr, "arbitrix: %s: the server closes as by Exit\n", ::strsignal(signal));
    server.main_dialog->close_server();
    ui::Application::end_all_dialogs(ui::kIdCancel);
}

bool ServerApp::init_instance() {
    {
        MainDialog status;
        status.run_modal();
        // Whatever the library still delivers is dropped from here on, and nothing of it reaches the
        // dialog or the records, even should the library's thread outlive its stop.
        connection_gate.stop();
        if (server.server_started) zrp_stop(5000);
        server.main_dialog = &StatusView::none();
        server.message_queue.clear();
    }
    close_logs();
    return false;
}

ServerApp the_app;

}  // namespace arbitrix

#if defined(__SANITIZE_ADDRESS__)
// Leak checking in sanitizer builds: the system's message-bus library keeps a buffer it never frees
// when the toolkit talks to a desktop session; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
#endif

int main(int argc, char** argv) {
    arbitrix::ui::Application application(argc, argv);
    application.set_title("Arbitrix");
    if (!application.on_termination_signal(&arbitrix::ServerApp::on_termination_signal)) {
        std::fprintf(stderr, "arbitrix: SIGTERM, SIGINT and SIGHUP cannot be caught; they end the program at once\n");
    }
    arbitrix::the_app.init_instance();
    return 0;
}
