#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include "await_task.hpp"
#include "log_records.hpp"
#include "xvfb_display.hpp"

namespace lumaris::program {
namespace {

using app::testing::waitUntil;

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
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.remove(QStringLiteral("DESKTOP_SESSION"));
        run_.setProcessEnvironment(environment);
        run_.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&run_, &QProcess::readyRead, &run_, [this] { output_ += QString::fromUtf8(run_.readAll()); });
    }

    void TearDown() override {
        if (run_.state() == QProcess::NotRunning) return;
        run_.terminate();
        if (!run_.waitForFinished(30000)) run_.kill();
    }

    bool printed(const QString& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return waitUntil([&] { return output_.contains(text); }, limit);
    }

    QTemporaryDir home_;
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
    window = window.section(u'\n', 0, 0);
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    ASSERT_TRUE(xdotool({"key", "space"}));
    ASSERT_TRUE(printed("[ROUTER] -> / (authenticated on login)")) << output_.toStdString();
    // The demo hosts once signed in; the program ends after its registration, not while the start
    // still waits for the native host.
    ASSERT_TRUE(printed("[SignalingService] Registered with client ID: ")) << output_.toStdString();

    run_.terminate();
    ASSERT_TRUE(run_.waitForFinished(30000));
    EXPECT_EQ(run_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run_.exitCode(), 0) << output_.toStdString();

    QTcpSocket probe;
    probe.connectToHost(QUrl(serviceUrl).host(), static_cast<quint16>(QUrl(serviceUrl).port()));
    EXPECT_FALSE(probe.waitForConnected(2000)) << "the double stopped with the program";

    const QDir logs(demo_ + QStringLiteral("/data/Kestrix/Lumaris Remote/logs"));
    const QStringList files = logs.entryList({QStringLiteral("*-client.log")});
    ASSERT_EQ(files.size(), 1);
    const QStringList records = app::testing::logRecords(logs.filePath(files.first()));
    EXPECT_TRUE(records.contains("[INFO] [Main] Window mode: secondary=false monitorTarget=(none) args=[]"));
    EXPECT_TRUE(records.contains("[INFO] [Main] Native library initialized successfully"));
    EXPECT_TRUE(records.contains("[INFO] [AuthService] Signed in via desktop flow: dev.user@example.com"));
    EXPECT_FALSE(QDir(home_.filePath(QStringLiteral("config/Kestrix"))).exists())
        << "the demo leaves the user's own profile alone";
}

}  // namespace
}  // namespace lumaris::program
