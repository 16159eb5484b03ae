#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>

#include "ui.h"

namespace arbitrix::ui {
namespace {

// What a termination signal does once the application has ended.
void (*disposition_after_end(bool program_ignores))(int) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto application = std::make_unique<Application>();
    EXPECT_TRUE(application->on_termination_signal([](int) {}));
    if (program_ignores) ::signal(SIGTERM, SIG_IGN);
    application.reset();
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    return now.sa_handler;
}

// A program that ignores the signals for its last instants, before its application goes, keeps them
// ignored: the application's end does not put the default action (the end of the process) back in
// between.
TEST(ApplicationEnd, ADispositionTheProgramSetStays) { EXPECT_EQ(disposition_after_end(true), SIG_IGN); }

// Left to the application, the signals take their default action again once it has gone.
TEST(ApplicationEnd, ItsOwnHandlerGivesWayToTheDefault) { EXPECT_EQ(disposition_after_end(false), SIG_DFL); }

}  // namespace
}  // namespace arbitrix::ui
