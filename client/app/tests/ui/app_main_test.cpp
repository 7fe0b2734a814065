/*
 * Runs the application's entry point inside the test process and checks start-up, window closing
 * and error reporting from outside. The fixture supplies the engine, the window and temporary
 * paths, and collects console lines and exit statuses in lists instead of letting them leave the
 * process. A test calls start(), acts on the window or the error hooks, and reads the log through
 * finishedLog(), which destroys App first. Checks that need the running App therefore come before
 * that call.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <stdexcept>

#include "await_task.hpp"
#include "engine/engine_host.hpp"
#include "log_records.hpp"
#include "ui/app_main.hpp"

namespace lumaris::app {
namespace {

// App started by its entry point in a window of its own, as the engine starts it, with its files
// in a temporary directory and its console captured.
class AppMainTest : public ::testing::Test {
protected:
    AppMainTest() { window_.setCentralWidget(view_); }

    // App was given the engine's parts and the view, so it goes while they still exist.
    ~AppMainTest() override { app_.reset(); }

    // Without a `nativeLibrary` the path points into the temporary directory, where no such file
    // exists, so the default start is the one with a missing library.
    void start(QStringList arguments, QString nativeLibrary = {}) {
        if (nativeLibrary.isEmpty()) nativeLibrary = files_.filePath(QStringLiteral("Frameworks/liblumaris_native.so"));
        app_ = AppMain::main(
            {
                .arguments = std::move(arguments),
                .messenger = engine_.appMessenger(),
                .textures = &engine_.textureRegistry(),
                .errorHooks = &engine_.uncaughtErrorHooks(),
                .view = view_,
            },
            {
                .logsDirectory = files_.filePath(QStringLiteral("logs")),
                .preferencesPath = preferencesPath_,
                .nativeLibraryPath = nativeLibrary,
                .console = [this](const QString& line) { console_ << line; },
                // Qt's own exit would end every later event loop of this test program too.
                .exitProcess = [this](int status) { exitStatuses_ << status; },
            });
    }

    // The log once App has gone (its file is written out when it closes).
    QStringList finishedLog() {
        // `app_` is null from here on; a test must not reach through it afterwards.
        app_.reset();
        return testing::clientLogRecords(files_.filePath(QStringLiteral("logs")));
    }

    QTemporaryDir files_;
    QString preferencesPath_ = files_.filePath(QStringLiteral("config/preferences.json"));
    engine::EngineHost engine_{engine::EngineProject()};
    QMainWindow window_;
    QWidget* view_ = new QWidget;
    QStringList console_;
    QList<int> exitStatuses_;
    std::unique_ptr<AppMain> app_;
};

// A library that cannot be loaded is logged and handed to the crash service, yet start-up goes on
// to a visible window.
TEST_F(AppMainTest, AMissingNativeLibraryIsReportedAndTheWindowStillOpens) {
    start({});
    ASSERT_NE(app_->root(), nullptr);
    EXPECT_TRUE(window_.isVisible());
    EXPECT_TRUE(app_->root()->isVisible());
    EXPECT_EQ(window_.windowTitle(), QStringLiteral("Lumaris Remote"));
    EXPECT_FALSE(app_->windowArguments().isSecondaryWindow);

    const QStringList records = finishedLog();
    const QStringList startUp{
        "[INFO] [Main] Application starting...",
        "[INFO] [Main] Window mode: secondary=false monitorTarget=(none) args=[]",
        "[INFO] [Main] Logging system initialized",
        "[INFO] [Main] Initializing native library...",
    };
    // Record 0 is skipped, the four start-up lines are records 1 to 4 and the failure is record 5,
    // so at least 4 + 2 = 6 records are needed before indexing.
    ASSERT_GE(records.size(), startUp.size() + 2);
    EXPECT_EQ(records.mid(1, startUp.size()), startUp);
    const QString failure = records.at(startUp.size() + 1);
    EXPECT_TRUE(
        failure.startsWith("[ERROR] [Main] Native library initialization failed: Failed to load dynamic "
                           "library: "))
        << failure.toStdString();
    // The console gets the same message without its level and tag, so that prefix is cut off
    // before comparing.
    EXPECT_TRUE(console_.contains(failure.mid(QStringLiteral("[ERROR] [Main] ").size())));
    EXPECT_TRUE(records.contains("[ERROR] [CrashService] Context: NativeBridge initialization"));
}

TEST_F(AppMainTest, TheBundledLibraryIsInitialisedAndASecondaryWindowIsRecognised) {
    start({QStringLiteral("--monitor-window=123456789")}, QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH));
    // Read before finishedLog(), which destroys App.
    EXPECT_EQ(app_->windowArguments().monitorWindowTarget, QStringLiteral("123456789"));
    const QStringList records = finishedLog();
    EXPECT_TRUE(records.contains("[INFO] [Main] Native library initialized successfully"));
    EXPECT_TRUE(records.contains(
        "[INFO] [Main] Window mode: secondary=true monitorTarget=123456789 args=[--monitor-window=123456789]"));
}

// The exception does not leave AppMain::main(): it returns an object without a root, the window
// stays hidden, and the console gets the error followed by an empty stack trace.
TEST_F(AppMainTest, AFailingStepEndsStartUpInTheGuardedZone) {
    // A directory where the preference file should be.
    ASSERT_TRUE(QDir().mkpath(preferencesPath_ + QStringLiteral("/taken")));
    start({});
    EXPECT_EQ(app_->root(), nullptr);
    EXPECT_FALSE(window_.isVisible());
    // An assertion, because the next lines index both entries.
    ASSERT_EQ(console_.size(), 2);
    EXPECT_TRUE(console_[0].startsWith(QStringLiteral("Unhandled error: Cannot open the preference store: ")));
    EXPECT_EQ(console_[1], QStringLiteral("Stack trace: "));
}

TEST_F(AppMainTest, ClosingTheMainWindowHidesItAndNothingQuits) {
    start({});
    // Qt emits this signal when the last visible primary window closes, which by default also
    // quits the application; hiding the window must not set it off.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    // close() returns false because the close event is refused; the window is hidden by App
    // instead.
    EXPECT_FALSE(window_.close());
    // The window hides on the loop's next turn.
    EXPECT_TRUE(testing::waitUntil([this] { return !window_.isVisible(); }));
    EXPECT_EQ(lastClosed.size(), 0);
    window_.show();
    EXPECT_TRUE(window_.isVisible()) << "the window can be brought back";
    EXPECT_FALSE(window_.close());
    EXPECT_TRUE(testing::waitUntil([this] { return !window_.isVisible(); }));
    // One line for each of the two closes, which shows that the handler still works after the
    // window was brought back.
    EXPECT_EQ(finishedLog().filter("[INFO] [Main] macOS window close — hiding window").size(), 2);
}

TEST_F(AppMainTest, ClosingASecondaryWindowEndsTheProcessWithStatusZero) {
    start({QStringLiteral("--new-window")});
    EXPECT_FALSE(window_.close());
    // The exit request also comes after close() has returned, so the test waits for it rather than
    // checking at once.
    EXPECT_TRUE(testing::waitUntil([this] { return !exitStatuses_.isEmpty(); }));
    EXPECT_EQ(exitStatuses_, QList<int>{0});
    EXPECT_FALSE(window_.isVisible());
    EXPECT_TRUE(finishedLog().contains("[INFO] [Main] Secondary window close — exiting viewer process"));
}

// The object that an exception escaped from decides the report: a widget is named in the context
// as class and object name, while a plain QObject such as a timer's owner gets the general
// dispatcher context.
TEST_F(AppMainTest, ErrorsEscapingEventsReachTheCrashReporterWithTheirContext) {
    start({});
    QLabel widget;
    widget.setObjectName(QStringLiteral("status"));
    const QObject timerOwner;
    auto& hooks = engine_.uncaughtErrorHooks();
    EXPECT_TRUE(hooks.dispatch({std::make_exception_ptr(std::runtime_error("paint failed")), &widget}));
    EXPECT_TRUE(hooks.dispatch({std::make_exception_ptr(std::runtime_error("timer failed")), &timerOwner}));

    EXPECT_TRUE(console_.contains("Exception caught by the widget framework: paint failed (QLabel(\"status\"))"));
    const QStringList records = finishedLog();
    EXPECT_TRUE(records.contains("[ERROR] [CrashService] CRASH: paint failed"));
    EXPECT_TRUE(records.contains("[ERROR] [CrashService] Context: Framework error hook: QLabel(\"status\")"));
    EXPECT_TRUE(records.contains("[ERROR] [CrashService] CRASH: timer failed"));
    EXPECT_TRUE(records.contains("[ERROR] [CrashService] Context: Platform dispatcher error hook: uncaught error"));
    // finishedLog() has destroyed App by now, so no hook is left to take the error and dispatch()
    // returns false.
    EXPECT_FALSE(hooks.dispatch({std::make_exception_ptr(std::runtime_error("late")), &widget}))
        << "App's hooks leave with App";
}

}  // namespace
}  // namespace lumaris::app
