/*
 * Closes a QWidget governed by DesktopWindow and checks what follows: whether it is hidden, which
 * disconnects run, what is logged and whether the process is told to exit. The fixture passes in
 * callbacks that record their calls, and a Qt message handler fills the fixture's list through a
 * file-wide pointer. Timeouts follow the fake clock, so a test creates the window, closes it, runs
 * the next turn and then steps up to the deadline.
 */
#include "ui/desktop_window.hpp"

#include <QWidget>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "core/async_event.hpp"
#include "fake_clock.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

// A Qt message handler is a plain function pointer and cannot carry a capture, so the running
// fixture publishes its list here. Null between tests, when messages are dropped.
QStringList* capturedWindowMessages = nullptr;

void captureWindowMessage(QtMsgType, const QMessageLogContext& context, const QString& message) {
    // Messages of other categories are dropped and not passed to the previous handler, so the
    // tests can compare the whole list exactly.
    if (capturedWindowMessages != nullptr && QLatin1String(context.category) == QLatin1String("Main"))
        capturedWindowMessages->append(message);
}

// A window with its desktop behaviour on a driven clock; the disconnects either finish at once or
// hang until the test ends.
class DesktopWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        capturedWindowMessages = &messages_;
        previousHandler_ = qInstallMessageHandler(captureWindowMessage);
    }

    void TearDown() override {
        // The handler goes back before the pointer is cleared. Setting the event then releases a
        // disconnect that hangs, while the members it refers to still exist.
        qInstallMessageHandler(previousHandler_);
        capturedWindowMessages = nullptr;
        released_.set();
    }

    // The location is read through a callback from location_, not handed over as a fixed string.
    // The ASSERT at the end leaves only this helper, not the calling test.
    void create(bool secondary, QString location, bool hang = false) {
        location_ = std::move(location);
        window_ = std::make_unique<QWidget>();
        desktop_ = std::make_unique<DesktopWindow>(
            *window_, DesktopWindow::Parts{
                          .clock = clock_,
                          .arguments = {.isSecondaryWindow = secondary},
                          .location = [this] { return location_; },
                          .disconnectViewerSession = [this, hang](QString sessionId) -> QCoro::Task<> {
                              viewerDisconnects_ << sessionId;
                              // The id is recorded before the wait, so a test sees that the
                              // disconnect began even when it does not finish.
                              if (hang) co_await released_.wait();
                          },
                          .disconnectConnectionManager = [this]() -> QCoro::Task<> {
                              ++managerDisconnects_;
                              co_return;
                          },
                          .exitDispatcher = &dispatcher_,
                          .exitProcess = [this](int status) { exits_ << status; },
                      });
        ASSERT_TRUE(window_->isVisible());
    }

    void closeAndRunTheNextTurn() {
        // close() returns false because the close is refused at first; the hiding comes as work
        // due at once on the clock, which an advance of zero runs.
        EXPECT_FALSE(window_->close());
        clock_.advance(std::chrono::milliseconds(0));
    }

    testing::FakeClock clock_;
    DesktopSessionExitDispatcher dispatcher_{clock_};
    AsyncEvent released_;
    QString location_;
    std::unique_ptr<QWidget> window_;
    // Declared after window_, on which it is built, so it is destroyed first.
    std::unique_ptr<DesktopWindow> desktop_;
    QStringList viewerDisconnects_;
    int managerDisconnects_ = 0;
    QList<int> exits_;
    QStringList messages_;
    QtMessageHandler previousHandler_ = nullptr;
};

TEST_F(DesktopWindowTest, ClosingTheMainWindowOnHomeOnlyHidesIt) {
    create(false, "/");
    closeAndRunTheNextTurn();
    EXPECT_FALSE(window_->isVisible());
    // Well past the three seconds that a hanging cleanup is given, so a late exit or disconnect
    // would show here.
    clock_.advance(std::chrono::seconds(5));
    EXPECT_TRUE(exits_.isEmpty());
    EXPECT_TRUE(viewerDisconnects_.isEmpty());
    EXPECT_EQ(managerDisconnects_, 0);
    EXPECT_EQ(messages_, QStringList{"macOS window close — hiding window"});
}

TEST_F(DesktopWindowTest, ClosingTheMainWindowInASessionLeavesIt) {
    int exitsRequested = 0;
    // Leaving a session asks for an exit through the dispatcher, once, while exitProcess stays
    // uncalled: the main process lives on.
    dispatcher_.registerExitHandler(this, [&exitsRequested] { ++exitsRequested; });
    create(false, "/remote/s-1");
    closeAndRunTheNextTurn();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(viewerDisconnects_, QStringList{"s-1"});
    EXPECT_EQ(managerDisconnects_, 1);
    EXPECT_EQ(exitsRequested, 1);
    EXPECT_TRUE(exits_.isEmpty());
    EXPECT_EQ(messages_,
              (QStringList{"macOS window close — exiting remote session and hiding window",
                           "Disconnecting remote session before closing...", "Remote session disconnected"}));
}

TEST_F(DesktopWindowTest, AHangingCleanupOfTheFileBrowserIsLeftAfterThreeSeconds) {
    create(false, "/files/s-2", true);
    closeAndRunTheNextTurn();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(viewerDisconnects_, QStringList{"s-2"});
    // The limit is exact: nothing at 2999 ms, the timeout message at 3000 ms.
    clock_.advance(std::chrono::milliseconds(2999));
    EXPECT_FALSE(messages_.contains("macOS remote cleanup timed out after window close"));
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(messages_.contains("macOS remote cleanup timed out after window close"));
    EXPECT_TRUE(exits_.isEmpty());
}

TEST_F(DesktopWindowTest, ASecondaryWindowEndsItsProcessEvenWhenItsDisconnectHangs) {
    create(true, "/remote/s-3", true);
    closeAndRunTheNextTurn();
    EXPECT_FALSE(window_->isVisible());
    // value(0) gives an empty string when nothing was logged, so the check fails instead of
    // reading out of range.
    EXPECT_EQ(messages_.value(0), QStringLiteral("Secondary window close — exiting viewer process"));
    clock_.advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(exits_.isEmpty());
    clock_.advance(std::chrono::milliseconds(1));
    // The disconnect still hangs here; the limit alone ends the process, with status 0.
    EXPECT_EQ(exits_, QList<int>{0});
}

TEST_F(DesktopWindowTest, ASecondaryWindowWithoutASessionEndsAtOnce) {
    create(true, "/");
    // With no session to leave there is nothing to wait for, so the exit comes without advancing
    // the clock further.
    closeAndRunTheNextTurn();
    EXPECT_EQ(exits_, QList<int>{0});
}

}  // namespace
}  // namespace lumaris::app
