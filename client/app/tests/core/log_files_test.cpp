#include "core/log_files.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

class LogFilesTest : public ::testing::Test {
protected:
    void write(const QString& name, const QByteArray& content, const QDateTime& modified) {
        QFile file(directory_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    QStringList remaining() const { return QDir(directory_.path()).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir directory_;
    const QDateTime now_{QDate(2024, 5, 12), QTime(8, 0)};
};

TEST_F(LogFilesTest, DeletesLogFilesWhoseDateIsThreeDaysOld) {
    const QDateTime recent = now_.addSecs(-60);
    for (const char* name :
         {"2024-05-09-client.log", "2024-05-10-client.log", "2024-05-11-client.log", "2024-05-12-client.log",
          "2024-05-01-notes.txt", "client.log.2024-05-01.gz", "2024-05-11-client.LOG"}) {
        write(QString::fromLatin1(name), "x", recent);
    }
    // Without a date in the name, the modification time decides.
    write(QStringLiteral("APP.LOG"), "x", now_.addSecs(-kLogRetentionSeconds));
    write(QStringLiteral("fresh.log"), "x", now_.addSecs(-kLogRetentionSeconds + 60));
    QDir().mkdir(directory_.filePath(QStringLiteral("2024-05-01-dir.log")));

    QStringList console;
    deleteExpiredLogs(directory_.path(), now_, [&](const QString& line) { console << line; });

    EXPECT_EQ(remaining(),
              (QStringList{QStringLiteral("2024-05-01-notes.txt"), QStringLiteral("2024-05-10-client.log"),
                           QStringLiteral("2024-05-11-client.LOG"), QStringLiteral("2024-05-11-client.log"),
                           QStringLiteral("2024-05-12-client.log"), QStringLiteral("fresh.log")}));
    console.sort();
    EXPECT_EQ(console, (QStringList{QStringLiteral("Deleted old log file: 2024-05-09-client.log"),
                                    QStringLiteral("Deleted old log file: APP.LOG"),
                                    QStringLiteral("Deleted old log file: client.log.2024-05-01.gz")}));
    EXPECT_TRUE(QDir(directory_.filePath(QStringLiteral("2024-05-01-dir.log"))).exists());
}

TEST_F(LogFilesTest, AMissingDirectoryIsReportedOnTheConsole) {
    QStringList console;
    deleteExpiredLogs(directory_.filePath(QStringLiteral("absent")), now_,
                      [&](const QString& line) { console << line; });
    ASSERT_EQ(console.size(), 1);
    EXPECT_TRUE(console[0].startsWith(QStringLiteral("Failed to cleanup old logs: ")));
}

TEST_F(LogFilesTest, CollectsTheNewestFilesCutToTheirEndWithinTheTotal) {
    const QByteArray big = QByteArray(2'000'000 - 10, 'a') + "0123456789";
    write(QStringLiteral("2024-05-12-client.log"), big, now_);
    write(QStringLiteral("2024-05-11-client.log"), big, now_.addSecs(-3600));
    write(QStringLiteral("2024-05-10-client.log"), big, now_.addSecs(-7200));
    write(QStringLiteral("notes.txt"), "not a log", now_.addSecs(60));

    std::vector<DiagnosticLogFile> files = collectLogFiles(directory_.path());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, QStringLiteral("2024-05-12-client.log"));
    EXPECT_EQ(files[2].name, QStringLiteral("2024-05-10-client.log"));
    EXPECT_EQ(files[0].content.size(), kDiagnosticFileChars);
    EXPECT_TRUE(files[0].content.endsWith(QStringLiteral("0123456789")));

    // A fourth file would take the total past the limit: the walk stops before it.
    write(QStringLiteral("2024-05-09-client.log"), big, now_.addSecs(-10800));
    files = collectLogFiles(directory_.path());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].name, QStringLiteral("2024-05-10-client.log"));
}

TEST_F(LogFilesTest, SmallFilesAreCollectedWholeWithTheirStoredName) {
    write(QStringLiteral("Host.Log"), QStringLiteral("é line\n").toUtf8(), now_);
    const std::vector<DiagnosticLogFile> files = collectLogFiles(directory_.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, QStringLiteral("Host.Log"));
    EXPECT_EQ(files[0].content, QStringLiteral("é line\n"));
}

}  // namespace
}  // namespace lumaris::app
