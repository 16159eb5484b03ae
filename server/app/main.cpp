// The Arbitrix program: the application object runs the status dialog modally, and the whole server
// runs inside that dialog. When it has ended the protocol library is stopped and the logs are closed.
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
};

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
    arbitrix::the_app.init_instance();
    return 0;
}
