/*
 * Runs the deletion of expired logs and the collection of logs for upload against real files in a
 * temporary folder. The fixture writes files with chosen modification times and opens the folder
 * once; both functions receive that descriptor rather than a path. Deletion reports through a
 * callback, which the tests compare with what is left in the folder, and collection returns names
 * and contents, newest first.
 */
#include "core/log_files.hpp"

#include <fcntl.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/file_descriptor.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

class LogFilesTest : public ::testing::Test {
protected:
    // The time is set after the content is written and the file closed, because a later write
    // would stamp it with the real time. Reopening with ReadWrite keeps the content, which
    // WriteOnly would truncate.
    void write(const QString& name, const QByteArray& content, const QDateTime& modified) {
        QFile file(directory_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    QStringList remaining() const { return QDir(directory_.path()).entryList(QDir::Files, QDir::Name); }

    // O_DIRECTORY makes the open fail on anything but a folder.
    static FileDescriptor opened(const QString& path) {
        return FileDescriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    QTemporaryDir directory_;
    // Must follow directory_, whose path its initializer opens.
    const FileDescriptor logs_ = opened(directory_.path());
    const QDateTime now_{QDate(2024, 5, 12), QTime(8, 0)};
};

TEST_F(LogFilesTest, DeletesLogFilesWhoseDateIsThreeDaysOld) {
    const QDateTime recent = now_.addSecs(-60);
    // Seen from 2024-05-12, the 9th is three days back and goes, while the 10th is two days back
    // and stays. The names also vary the position of the date, the suffix and its case:
    // client.log.2024-05-01.gz counts as a log, the .txt file does not.
    for (const char* name :
         {"2024-05-09-client.log", "2024-05-10-client.log", "2024-05-11-client.log", "2024-05-12-client.log",
          "2024-05-01-notes.txt", "client.log.2024-05-01.gz", "2024-05-11-client.LOG"}) {
        // Each file was modified a minute ago, so a deletion among them can come only from the
        // date in its name.
        write(QString::fromLatin1(name), "x", recent);
    }
    // Without a date in the name, the modification time decides.
    write(QStringLiteral("APP.LOG"), "x", now_.addSecs(-kLogRetentionSeconds));
    // One minute short of the limit and kept, whereas APP.LOG, exactly at the limit, is deleted.
    write(QStringLiteral("fresh.log"), "x", now_.addSecs(-kLogRetentionSeconds + 60));
    // An expired name on a folder: only files are deleted, so it must survive.
    QDir().mkdir(directory_.filePath(QStringLiteral("2024-05-01-dir.log")));

    QStringList console;
    deleteExpiredLogs(logs_.get(), now_, [&](const QString& line) { console << line; });

    EXPECT_EQ(remaining(),
              (QStringList{QStringLiteral("2024-05-01-notes.txt"), QStringLiteral("2024-05-10-client.log"),
                           QStringLiteral("2024-05-11-client.LOG"), QStringLiteral("2024-05-11-client.log"),
                           QStringLiteral("2024-05-12-client.log"), QStringLiteral("fresh.log")}));
    // Sorted because the order in which the folder is walked is not part of the check.
    console.sort();
    EXPECT_EQ(console, (QStringList{QStringLiteral("Deleted old log file: 2024-05-09-client.log"),
                                    QStringLiteral("Deleted old log file: APP.LOG"),
                                    QStringLiteral("Deleted old log file: client.log.2024-05-01.gz")}));
    EXPECT_TRUE(QDir(directory_.filePath(QStringLiteral("2024-05-01-dir.log"))).exists());
}

// A link among the logs, named like an expired log or not, leads nowhere: the file it points to is
// neither removed nor uploaded, and the link stays.
TEST_F(LogFilesTest, LinksAmongTheLogsAreNeitherFollowedNorRemoved) {
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("2024-05-01-client.log"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not ours");
    }
    ASSERT_TRUE(QFile::link(victim, directory_.filePath(QStringLiteral("2024-05-01-client.log"))));
    // The second link leads to a folder, the first to a file; both carry expired names.
    ASSERT_TRUE(QFile::link(outside.path(), directory_.filePath(QStringLiteral("2024-05-02-client.log"))));

    QStringList console;
    deleteExpiredLogs(logs_.get(), now_, [&](const QString& line) { console << line; });
    EXPECT_EQ(console, QStringList());
    EXPECT_TRUE(QFileInfo(directory_.filePath(QStringLiteral("2024-05-01-client.log"))).isSymLink());
    EXPECT_TRUE(QFile::exists(victim));
    // Both links have log names, so an empty result shows that they are skipped for being links.
    EXPECT_TRUE(collectLogFiles(logs_.get()).empty());
}

TEST_F(LogFilesTest, CollectsTheNewestFilesCutToTheirEndWithinTheTotal) {
    // Exactly 2,000,000 bytes: 1,999,990 times 'a' and ten digits, which mark the end that the cut
    // must keep.
    const QByteArray big = QByteArray(2'000'000 - 10, 'a') + "0123456789";
    write(QStringLiteral("2024-05-12-client.log"), big, now_);
    write(QStringLiteral("2024-05-11-client.log"), big, now_.addSecs(-3600));
    write(QStringLiteral("2024-05-10-client.log"), big, now_.addSecs(-7200));
    // Newer than the logs, so it would come first if its name did not rule it out.
    write(QStringLiteral("notes.txt"), "not a log", now_.addSecs(60));

    std::vector<DiagnosticLogFile> files = collectLogFiles(logs_.get());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, QStringLiteral("2024-05-12-client.log"));
    EXPECT_EQ(files[2].name, QStringLiteral("2024-05-10-client.log"));
    EXPECT_EQ(files[0].content.size(), kDiagnosticFileChars);
    EXPECT_TRUE(files[0].content.endsWith(QStringLiteral("0123456789")));

    // A fourth file would take the total past the limit: the walk stops before it.
    write(QStringLiteral("2024-05-09-client.log"), big, now_.addSecs(-10800));
    // The added file is the oldest, an hour behind the third, so the newest three still fill the
    // result.
    files = collectLogFiles(logs_.get());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].name, QStringLiteral("2024-05-10-client.log"));
}

TEST_F(LogFilesTest, SmallFilesAreCollectedWholeWithTheirStoredName) {
    // The mixed-case suffix still counts as a log, and the name comes back as stored. The é takes
    // two bytes on disk, so equal text shows that the content is decoded as UTF-8.
    write(QStringLiteral("Host.Log"), QStringLiteral("é line\n").toUtf8(), now_);
    const std::vector<DiagnosticLogFile> files = collectLogFiles(logs_.get());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, QStringLiteral("Host.Log"));
    EXPECT_EQ(files[0].content, QStringLiteral("é line\n"));
}

}  // namespace
}  // namespace lumaris::app
