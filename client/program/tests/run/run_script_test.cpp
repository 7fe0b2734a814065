/*
 * Runs the real start script and the built program as child processes on a test X server. One
 * fixture starts the demo through scripts/run and follows it by its printed output; the other
 * launches the program directly on a prepared profile. Both give the children a temporary home, so
 * the user's own settings stay out of the test. Beyond output and exit codes, the tests count
 * "Window mode" records in the client log, one for each program that went on as a main instance.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <vector>

#include "await_task.hpp"
#include "log_records.hpp"
#include "x_desktop.hpp"
#include "xvfb_display.hpp"

namespace lumaris::program {
namespace {

using app::testing::waitUntil;

// Fails when the tool cannot start, takes over 20 seconds or exits with an error; output is
// written on success alone. A search that finds no window counts as an error exit, which
// windowShown relies on.
bool xdotool(const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(20000) || process.exitCode() != 0) return false;
    if (output != nullptr) *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return true;
}

// scripts/run's own start path on a fresh profile: the service double on loopback, the program on
// this test's X server, and a sign-in through the double's stand-in authorisation page.
class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        QTcpServer signInPort;
        // Listening is just a probe for a free port; it is closed again at once so that the demo
        // can take it.
        if (!signInPort.listen(QHostAddress::LocalHost, 9298)) GTEST_SKIP() << "another program holds port 9298";
        signInPort.close();
        for (const char* tool : {"xdotool", "curl", "xdg-open"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is needed";
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home_.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
        // xdg-open starts this in place of a browser.
        environment.insert(QStringLiteral("BROWSER"),
                           QStringLiteral(LUMARIS_SOURCE_DIR "/client/program/tests/run/data/browser"));
        // These two make xdg-open choose a desktop's own opener. Without them it falls back to its
        // generic way, which honours BROWSER.
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.remove(QStringLiteral("DESKTOP_SESSION"));
        run_.setProcessEnvironment(environment);
        run_.setProcessChannelMode(QProcess::MergedChannels);
        // Runs when the event loop turns, so output_ grows during waitUntil and not during a
        // blocking waitForFinished. With the channels merged, error output is searched as well.
        QObject::connect(&run_, &QProcess::readyRead, &run_, [this] { output_ += QString::fromUtf8(run_.readAll()); });
    }

    void TearDown() override {
        // Also the way out after a skip in SetUp, when nothing was started.
        if (run_.state() == QProcess::NotRunning) return;
        run_.terminate();
        if (!run_.waitForFinished(30000)) run_.kill();
    }

    // Searches everything since the start, so a text printed before the call is found at once.
    // Each stage therefore needs a text that no earlier stage prints.
    bool printed(const QString& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return waitUntil([&] { return output_.contains(text); }, limit);
    }

    QTemporaryDir home_;
    // Initialised from home_, so it has to stay declared after it.
    QString demo_ = home_.filePath(QStringLiteral("demo"));
    QProcess run_;
    QString output_;
};

TEST_F(RunScriptTest, SignsInAgainstTheServiceDoubleAndReachesHome) {
    run_.start(QStringLiteral(LUMARIS_SOURCE_DIR "/scripts/run"),
               {"--no-build", "--build-dir", QStringLiteral(LUMARIS_BUILD_DIR), "--demo-dir", demo_});
    ASSERT_TRUE(printed("runs against the local service double at https://127.0.0.1:")) << output_.toStdString();
    const QString serviceUrl =
        QRegularExpression(QStringLiteral("double at (https://127\\.0\\.0\\.1:\\d+)")).match(output_).captured(1);
    ASSERT_TRUE(printed("[ROUTER] -> /login (")) << output_.toStdString();

    QString window;
    ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Lumaris Remote$"}, &window));
    // The search prints one window id on each line; the first is used.
    window = window.section(u'\n', 0, 0);
    // The key below names no window and goes to whichever has the focus, so the focus must be here
    // first.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    ASSERT_TRUE(xdotool({"key", "space"}));
    ASSERT_TRUE(printed("[ROUTER] -> / (authenticated on login)")) << output_.toStdString();
    // The demo hosts once signed in; the program ends after its registration, not while the start
    // still waits for the native host.
    ASSERT_TRUE(printed("[SignalingService] Registered with client ID: ")) << output_.toStdString();

    // The signal goes to the script, which has to pass the end on to the program and the double
    // and still exit with 0 itself.
    run_.terminate();
    ASSERT_TRUE(run_.waitForFinished(30000));
    EXPECT_EQ(run_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run_.exitCode(), 0) << output_.toStdString();

    QTcpSocket probe;
    probe.connectToHost(QUrl(serviceUrl).host(), static_cast<quint16>(QUrl(serviceUrl).port()));
    EXPECT_FALSE(probe.waitForConnected(2000)) << "the double stopped with the program";

    const QStringList records =
        app::testing::clientLogRecords(demo_ + QStringLiteral("/data/Kestrix/Lumaris Remote/logs"));
    EXPECT_TRUE(records.contains("[INFO] [Main] Window mode: secondary=false monitorTarget=(none) args=[]"));
    EXPECT_TRUE(records.contains("[INFO] [Main] Native library initialized successfully"));
    EXPECT_TRUE(records.contains("[INFO] [AuthService] Signed in via desktop flow: dev.user@example.com"));
    EXPECT_FALSE(QDir(home_.filePath(QStringLiteral("config/Kestrix"))).exists())
        << "the demo leaves the user's own profile alone";
}

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether a window of that exact title is shown on the test's X server now.
bool windowShown(const QString& title) {
    // The title becomes part of a regular expression, anchored at both ends; a character with a
    // special meaning there would not match itself. Without --sync the search does not wait for a
    // window to appear.
    return xdotool({"search", "--onlyvisible", "--name", QLatin1Char('^') + title + QLatin1Char('$')});
}

TEST_F(RunScriptTest, ASecondRunWhileTheDemoRunsBringsItsWindowBackAndChangesNothing) {
    if (!app::testing::WindowManager::available()) GTEST_SKIP() << "openbox, xdotool and xprop are needed";
    // A window manager, so that the window is closed as a person closes it.
    const app::testing::WindowManager windowManager;
    ASSERT_TRUE(windowManager.running());
    // Both runs get the same arguments, and so the same demo directory; that is what makes the
    // second meet the first.
    const QStringList arguments{"--no-build", "--build-dir", QStringLiteral(LUMARIS_BUILD_DIR), "--demo-dir", demo_};
    run_.start(QStringLiteral(LUMARIS_SOURCE_DIR "/scripts/run"), arguments);
    ASSERT_TRUE(printed("[ROUTER] -> /login (")) << output_.toStdString();
    const QString title = QStringLiteral("Lumaris Remote");
    ASSERT_TRUE(waitUntil([&title] { return windowShown(title); }, std::chrono::seconds(20)));
    QString window;
    ASSERT_TRUE(xdotool({"search", "--onlyvisible", "--name", "^Lumaris Remote$"}, &window));
    // Activation is a request to the window manager, as is Alt+F4 below; neither would do anything
    // on a bare X server.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window.section(u'\n', 0, 0)}));
    ASSERT_TRUE(xdotool({"key", "alt+F4"}));
    ASSERT_TRUE(waitUntil([&title] { return !windowShown(title); }, std::chrono::seconds(20)))
        << "closing hides the window";

    const QString preferences = demo_ + QStringLiteral("/config/Kestrix/Lumaris Remote/preferences.json");
    const QString certificate = demo_ + QStringLiteral("/service.pem");
    const QByteArray preferencesBefore = contentsOf(preferences);
    const QByteArray certificateBefore = contentsOf(certificate);
    // The time of writing also reveals a certificate written again with the same bytes, which
    // comparing contents would miss.
    const QDateTime certificateWritten = QFileInfo(certificate).lastModified();
    // Rules out that the later comparison passes because the file is missing both times.
    ASSERT_FALSE(preferencesBefore.isEmpty());

    QProcess second;
    second.setProcessEnvironment(run_.processEnvironment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(LUMARIS_SOURCE_DIR "/scripts/run"), arguments);
    // The second script has to end by itself while the demo goes on; a second demo would run past
    // the limit.
    ASSERT_TRUE(second.waitForFinished(30000));
    const QString said = QString::fromUtf8(second.readAll());
    EXPECT_EQ(second.exitCode(), 0) << said.toStdString();
    EXPECT_TRUE(said.contains("already runs")) << said.toStdString();

    EXPECT_TRUE(waitUntil([&title] { return windowShown(title); }, std::chrono::seconds(20))) << "the window is back";
    EXPECT_EQ(run_.state(), QProcess::Running) << "the first demo goes on";
    EXPECT_EQ(contentsOf(preferences), preferencesBefore);
    EXPECT_EQ(contentsOf(certificate), certificateBefore);
    EXPECT_EQ(QFileInfo(certificate).lastModified(), certificateWritten);
    // The second program has ended, so what it wrote is in the file; the running one writes its
    // informational records within a second of making them, so they are counted a while after the
    // first shows.
    const auto windowModes = [this] {
        return app::testing::clientLogRecords(demo_ + QStringLiteral("/data/Kestrix/Lumaris Remote/logs"))
            .filter(QStringLiteral("[INFO] [Main] Window mode:"))
            .size();
    };
    EXPECT_TRUE(waitUntil([&] { return windowModes() > 0; }, std::chrono::seconds(20)));
    // The condition is never met, so this is a plain pause of 1.5 seconds, longer than the second
    // that a record may take to reach the file. A second "Window mode" record would have arrived
    // by then.
    waitUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(windowModes(), 1) << "one program writes the log";
}

// Launches of the program itself on one profile, beside any demo: a dead service on loopback, no
// window manager.
class ProfileLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("HOME"), home_.path());
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
        environment_.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        environment_.insert(QStringLiteral("XDG_CACHE_HOME"), home_.filePath(QStringLiteral("cache")));
        const QString profile = home_.filePath(QStringLiteral("config/Kestrix/Lumaris Remote"));
        // The program has not run yet, so the test makes the directory for the preferences. They
        // must be in place before the first launch, which reads the server's address from them.
        ASSERT_TRUE(QDir().mkpath(profile));
        QFile preferences(profile + QStringLiteral("/preferences.json"));
        ASSERT_TRUE(preferences.open(QIODevice::WriteOnly));
        preferences.write(R"({"serverUrl": "http://127.0.0.1:1"})");
    }

    void TearDown() override {
        // Ends the launches one after another, with up to 30 seconds each to leave in good order
        // before they are killed.
        for (auto& launch : launches_) {
            if (launch->state() == QProcess::NotRunning) continue;
            launch->terminate();
            if (!launch->waitForFinished(30000)) launch->kill();
        }
    }

    // Returns without waiting for the start, so two calls in a row set two programs racing for the
    // profile.
    QProcess& launch(const QStringList& arguments = {}) {
        // Each process lives in its own allocation, so a reference handed out earlier stays valid
        // when the vector grows. The test below still uses its first two after launching more.
        auto& process = *launches_.emplace_back(std::make_unique<QProcess>());
        process.setProcessEnvironment(environment_);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(LUMARIS_BUILD_DIR "/bundle/Lumaris Remote.app/Contents/MacOS/lumaris_remote"),
                      arguments);
        return process;
    }

    QStringList logRecords() const {
        return app::testing::clientLogRecords(home_.filePath(QStringLiteral("data/Kestrix/Lumaris Remote/logs")));
    }

    QTemporaryDir home_;
    QProcessEnvironment environment_;
    std::vector<std::unique_ptr<QProcess>> launches_;
};

TEST_F(ProfileLaunchTest, TwoLaunchesAtTheSameMomentMakeOneMainInstance) {
    QProcess& first = launch();
    QProcess& second = launch();
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(second.waitForStarted());
    // One of them hands over to the other and ends.
    ASSERT_TRUE(
        waitUntil([&] { return first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning; },
                  std::chrono::seconds(30)));
    QProcess& ended = first.state() == QProcess::NotRunning ? first : second;
    // Compares addresses to pick the other one: if first has ended, running is second.
    QProcess& running = &ended == &first ? second : first;
    EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode(), 0);
    // Time for the survivor to fail if the handover harmed it, and for its log record to reach the
    // file.
    QTest::qWait(2000);
    EXPECT_EQ(running.state(), QProcess::Running);
    EXPECT_EQ(logRecords().filter(QStringLiteral("[INFO] [Main] Window mode:")).size(), 1);

    // Qt's own arguments and others make no second main instance either.
    for (const QStringList& arguments : {QStringList{"-reverse"}, QStringList{"--unknown-option", "value"}}) {
        QProcess& again = launch(arguments);
        ASSERT_TRUE(again.waitForFinished(30000)) << arguments.join(u' ').toStdString();
        EXPECT_EQ(again.exitCode(), 0) << arguments.join(u' ').toStdString();
    }
    EXPECT_EQ(running.state(), QProcess::Running);
    EXPECT_EQ(logRecords().filter(QStringLiteral("[INFO] [Main] Window mode:")).size(), 1);
}

}  // namespace
}  // namespace lumaris::program
