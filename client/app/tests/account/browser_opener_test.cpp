/*
 * Runs openInSystemBrowser against a shell script named xdg-open and checks how the script's exit
 * status, its running on, or its absence becomes the result. SetUp leaves only an empty temporary
 * directory on PATH, so a case must install its opener there before it calls open(), which waits
 * for the verdict; errorOf then turns the result into text to compare.
 */
#include "account/browser_opener.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitWithin;

// The desktop's opener played by a script of the test's on a search path of its own.
class BrowserOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(directory_.isValid());
        path_ = qgetenv("PATH");
        // With this directory as the whole path, a script can use only shell builtins and programs
        // named by full path, such as /bin/sleep.
        qputenv("PATH", directory_.path().toUtf8());
    }
    void TearDown() override { qputenv("PATH", path_); }

    void installOpener(const QByteArray& body) {
        QFile script(directory_.filePath(QStringLiteral("xdg-open")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n" + body + "\n");
        // The script must be closed before it runs: Linux refuses to execute a file that is still
        // open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    std::expected<void, QString> open(std::chrono::milliseconds verdictWait = 5s) {
        // The outer 10 s exceed the default verdict wait of 5 s, so they run out only if the task
        // itself hangs.
        const auto opened =
            waitWithin(openInSystemBrowser(QUrl(QStringLiteral("http://127.0.0.1:9298/")), verdictWait), 10s);
        EXPECT_TRUE(opened.has_value()) << "no verdict in time";
        return opened.value_or(std::unexpected(QStringLiteral("no verdict")));
    }

    static QString errorOf(const std::expected<void, QString>& opened) {
        return opened ? QStringLiteral("opened") : opened.error();
    }

    QTemporaryDir directory_;
    QByteArray path_;
};

TEST_F(BrowserOpenerTest, TheOpenersExitStatusIsItsVerdict) {
    const QString record = directory_.filePath(QStringLiteral("opened"));
    installOpener(QStringLiteral("printf '%s' \"$1\" > '%1'").arg(record).toUtf8());
    EXPECT_TRUE(open().has_value());
    QFile opened(record);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    EXPECT_EQ(opened.readAll(), "http://127.0.0.1:9298/");

    // xdg-open's status when no application could open the address.
    installOpener("exit 4");
    EXPECT_EQ(errorOf(open()), QStringLiteral("xdg-open failed with status 4"));
}

TEST_F(BrowserOpenerTest, AnOpenerThatKeepsRunningHasHandedTheAddressOn) {
    installOpener("exec /bin/sleep 5");
    // After 200 ms the script still has most of its 5 s sleep ahead, so success is reported
    // without an exit status.
    EXPECT_TRUE(open(200ms).has_value());
}

TEST_F(BrowserOpenerTest, NoOpenerOnThePathIsAFailure) {
    EXPECT_EQ(errorOf(open()), QStringLiteral("could not start xdg-open"));
}

}  // namespace
}  // namespace lumaris::app
