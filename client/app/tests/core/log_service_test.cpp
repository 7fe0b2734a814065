/*
 * Runs the log service on a temporary folder with a clock set by hand and a captured console, then
 * reads back what it wrote. Records go to the console until initialize has opened the day's file,
 * and to that file afterwards. Writing to disk lags behind logging, so tests flush before they
 * read, apart from the one that times the writer. Moving the clock past midnight changes nothing
 * by itself: the next record triggers the roll-over and the deletion of expired files.
 */
#include "core/log_service.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "qt_printers.hpp"

#include "core/qt_log_routing.hpp"
#include "fake_clock.hpp"
#include "folder_snapshot.hpp"

namespace lumaris::app {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FolderSnapshot;
using testing::snapshotOf;

// A file that cannot be opened reads as empty, so a caller that polls just sees no lines yet.
QString readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// Skipping empty parts drops the piece after the final line feed, so the count of lines equals the
// count of records.
QStringList lines(const QString& text) {
    return text.split(u'\n', Qt::SkipEmptyParts);
}

class LogServiceTest : public ::testing::Test {
protected:
    // The fixture does not create this folder: the service must make it, unless touchLog has done
    // so first.
    QString logsDirectory() const { return directory_.path() + QStringLiteral("/logs"); }
    QString logFile(const QString& date) const { return logsDirectory() + u'/' + date + QStringLiteral("-client.log"); }

    // The console callback writes to the fixture's console_, so a test sees in one list what each
    // service built from these options prints.
    LogServiceOptions optionsFor(const QString& logsDir) {
        return {.logsDirectory = logsDir, .console = [this](const QString& line) { console_ << line; }};
    }

    // Leaves an empty file, creating the folder if needed; WriteOnly truncates a file that is
    // already there.
    void touchLog(const QString& name) {
        QDir().mkpath(logsDirectory());
        QFile file(logsDirectory() + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QTemporaryDir directory_;
    // The odd 123 milliseconds show up in the expected lines, which proves that the stamps come
    // from this clock, down to the millisecond.
    FakeClock clock_{QDateTime(QDate(2024, 5, 12), QTime(8, 0, 0, 123))};
    QStringList console_;
};

TEST_F(LogServiceTest, WritesOneFormattedLinePerRecordIntoTheDailyFile) {
    LogService log(clock_, optionsFor(logsDirectory()));
    log.initialize();
    ASSERT_TRUE(log.isInitialized());
    // Separates the opening line, stamped 08:00:00.123, from the four records, stamped
    // 08:00:01.123.
    clock_.advance(milliseconds(1000));
    log.debug(QStringLiteral("Main"), QStringLiteral("d"));
    log.info(QStringLiteral("SignalingService"), QStringLiteral("connected"));
    log.warning(QStringLiteral("AuthService"), QStringLiteral("w"));
    log.error(QStringLiteral("CrashService"), QStringLiteral("multi\nline"));
    log.flush();

    const QString path = logFile(QStringLiteral("2024-05-12"));
    EXPECT_EQ(lines(readFile(path)),
              (QStringList{
                  QStringLiteral("[2024-05-12 08:00:00.123] [INFO] [LogService] Log file initialized: ") + path +
                      QStringLiteral(" (role: client, translog: false)"),
                  QStringLiteral("[2024-05-12 08:00:01.123] [DEBUG] [Main] d"),
                  QStringLiteral("[2024-05-12 08:00:01.123] [INFO] [SignalingService] connected"),
                  QStringLiteral("[2024-05-12 08:00:01.123] [WARN] [AuthService] w"),
                  QStringLiteral("[2024-05-12 08:00:01.123] [ERROR] [CrashService] multi\\nline"),
              }));
    // With a file open, records are not repeated on the console.
    EXPECT_TRUE(console_.isEmpty());
}

// Records reach the disk without anyone asking for a flush, so a process killed without warning
// keeps them: warnings and errors at once, the rest within a second. Each record is logged just
// after the one before reached the file, when a writer that waits between writes has just begun
// its wait: one that writes every few seconds, or warnings no sooner than the rest, misses the bound.
TEST_F(LogServiceTest, WarningsReachTheFileAtOnceAndOtherRecordsWithinASecond) {
    using std::chrono::steady_clock;
    // Room for a loaded machine, well short of what a slower writer would take.
    constexpr milliseconds kAtOnce{500};
    // The promised second plus the same half second of slack.
    constexpr milliseconds kLazy{1500};
    LogService log(clock_, optionsFor(logsDirectory()));
    log.initialize();
    ASSERT_TRUE(log.isInitialized());
    const QString path = logFile(QStringLiteral("2024-05-12"));
    // Matching the end of a line means that the whole message has arrived, not just its beginning.
    const auto onDisk = [&](const QString& message) {
        return std::ranges::any_of(lines(readFile(path)), [&](const QString& line) { return line.endsWith(message); });
    };
    // How long the record took to reach the file, up to a few seconds.
    const auto delayOf = [&](const QString& message) {
        // Measures real time, since the service's writer runs in real time while the fake clock
        // stands still. After five seconds it gives up, and the result then exceeds each bound, so
        // a record that never arrives fails the test instead of hanging it.
        const auto start = steady_clock::now();
        while (!onDisk(message) && steady_clock::now() - start < std::chrono::seconds(5)) QThread::msleep(5);
        return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    };
    // Waiting for the opening line puts the first record, like the later ones, just after a write.
    ASSERT_LT(delayOf(QStringLiteral("(role: client, translog: false)")), std::chrono::seconds(5));

    // Each message needs an ending of its own, or delayOf would find an earlier line and report no
    // delay. Lazy and urgent records alternate, so a warning follows a lazy write and the other
    // way round.
    const struct {
        LogLevel level;
        const char* message;
        milliseconds bound;
    } records[] = {
        {LogLevel::Info, "some news", kLazy},   {LogLevel::Debug, "some detail", kLazy},
        {LogLevel::Warn, "a warning", kAtOnce}, {LogLevel::Info, "more news", kLazy},
        {LogLevel::Error, "an error", kAtOnce},
    };
    for (const auto& record : records) {
        log.log(record.level, QStringLiteral("HostService"), QString::fromUtf8(record.message));
        const milliseconds delay = delayOf(QString::fromUtf8(record.message));
        EXPECT_LT(delay, record.bound) << record.message << " took " << delay.count() << " ms";
    }
}

// Messages carry what viewers send (paths, transfer ids, names): whatever those hold, a record
// stays one line, in the file and on the console, so that no one can forge records of their own.
TEST_F(LogServiceTest, ControlCharactersAreEscapedSoThatARecordStaysOneLine) {
    const QString same;
    // The NUL case passes its length, 28 characters of prefix plus 3, because fromUtf8 would
    // otherwise stop at the NUL. The neighbours case takes U+202F, U+2065 and U+206A, which lie
    // just outside the escaped ranges and must come through unchanged, so a range that is one too
    // wide fails.
    const struct {
        const char* name;
        QString message;
        QString written;  // empty: as logged
    } cases[] = {
        {"a forged record after a line feed",
         "Transfer cancelled: t1\n[2024-05-12 08:00:00.123] [ERROR] [Forged] owned",
         "Transfer cancelled: t1\\n[2024-05-12 08:00:00.123] [ERROR] [Forged] owned"},
        {"a carriage return", "Deleted: /home/a\r\n[INFO] x", "Deleted: /home/a\\r\\n[INFO] x"},
        {"a NUL", QString::fromUtf8("Unknown upload transfer ID: a\0b", 31), "Unknown upload transfer ID: a\\x00b"},
        {"a tab, a terminal escape and DEL", "a\tb\x1b[31mc\x7f", "a\\tb\\x1b[31mc\\x7f"},
        {"C1 controls and Unicode line breaks", QString::fromUtf8("a\u0085b\u2028c\u2029d"), "a\\x85b\\u2028c\\u2029d"},
        {"bidirectional overrides, embeddings and isolates",
         QString::fromUtf8("Deleted: /home/a/\u202Etxt.exe \u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069"),
         "Deleted: /home/a/\\u202etxt.exe \\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069"},
        {"the neighbours of those ranges", QString::fromUtf8("a\u2029b\u202Fc\u2065d\u206Ae"),
         QString::fromUtf8("a\\u2029b\u202Fc\u2065d\u206Ae")},
        {"printable text", QString::fromUtf8("h\u00e9llo \u2713 C:\\Users\\a \"q\""), same},
    };
    // Never initialized, so its records keep going to the console; the second service writes the
    // same message to the file, and each case checks both forms.
    LogService beforeInitialize(clock_, optionsFor(logsDirectory()));
    LogService log(clock_, optionsFor(logsDirectory()));
    log.initialize();
    for (const auto& c : cases) {
        const QString written = c.written.isEmpty() ? c.message : c.written;
        // The check expects exactly one line, so earlier cases must not remain.
        console_.clear();
        beforeInitialize.warning(QStringLiteral("HostService"), c.message);
        EXPECT_EQ(console_, QStringList{QStringLiteral("[WARN] [HostService] ") + written}) << c.name;
        log.warning(QStringLiteral("HostService"), c.message);
        log.flush();
        EXPECT_EQ(lines(readFile(logFile(QStringLiteral("2024-05-12")))).last(),
                  QStringLiteral("[2024-05-12 08:00:00.123] [WARN] [HostService] ") + written)
            << c.name;
    }
    // One opening line and one line per case, nine for the eight cases; a record that broke into
    // two would raise the count.
    EXPECT_EQ(lines(readFile(logFile(QStringLiteral("2024-05-12")))).size(), qsizetype{1} + std::ssize(cases));
}

// The logs name viewers, client ids and transferred paths: only their user may read them, also
// when an older version left the folder and today's file open to others.
TEST_F(LogServiceTest, TheFolderAndItsFilesAreTheUsersAlone) {
    const auto ownerOnlyFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const auto ownerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
    // Qt reports the rights of the current user beside those of the owner. The user bits are
    // masked out so that the result can be compared with the owner, group and other bits alone.
    const auto permissions = [](const QString& path) {
        return QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    // The first pass lets the service create folder and file; the second gives it a folder with
    // mode 0755 and a file with mode 0644 that it has to tighten to 0700 and 0600.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing" : "fresh");
        QDir(logsDirectory()).removeRecursively();
        if (existing) {
            touchLog(QStringLiteral("2024-05-12-client.log"));
            ASSERT_TRUE(QFile::setPermissions(logsDirectory(), ownerOnlyFolder | QFile::ReadGroup | QFile::ExeGroup |
                                                                   QFile::ReadOther | QFile::ExeOther));
            ASSERT_TRUE(QFile::setPermissions(logFile(QStringLiteral("2024-05-12")),
                                              ownerOnlyFile | QFile::ReadGroup | QFile::ReadOther));
        }
        LogService log(clock_, optionsFor(logsDirectory()));
        log.initialize();
        ASSERT_TRUE(log.isInitialized());
        // A day later the next record opens the file of the 13th, so a file created by the
        // roll-over is checked as well as the one from the start.
        clock_.advance(std::chrono::hours(24));
        log.info(QStringLiteral("Main"), QStringLiteral("next day"));
        log.flush();
        EXPECT_EQ(permissions(logsDirectory()), ownerOnlyFolder);
        EXPECT_EQ(permissions(logFile(QStringLiteral("2024-05-12"))), ownerOnlyFile);
        EXPECT_EQ(permissions(logFile(QStringLiteral("2024-05-13"))), ownerOnlyFile);
        // Back to the 12th, so that the file prepared in the second pass is again the current
        // day's.
        clock_.setNow(QDateTime(QDate(2024, 5, 12), QTime(8, 0, 0, 123)));
    }
}

// The logs lie in home, where a viewer's file requests reach: a link that takes the place of the
// logs folder (two renames: "logs" away, a link to a folder outside home in its stead) leads the
// log nowhere, neither at the next start nor at the next day's roll-over of a log that runs. The
// outside folder keeps its mode, its old log file and every byte.
TEST_F(LogServiceTest, ALinkPutInPlaceOfTheLogsFolderIsNeverWrittenThrough) {
    namespace fs = std::filesystem;
    const std::string base = directory_.path().toStdString();
    // The options name this folder separately from the logs folder, which lies three levels below
    // it; the link is put at the last of those levels.
    const QString trusted = directory_.path() + QStringLiteral("/home/.local/share");
    const QString logs = trusted + QStringLiteral("/Kestrix/Lumaris Remote/logs");
    const std::string outside = base + "/outside";
    // The link already waits at home/data. Renaming a symbolic link moves the link itself and not
    // its target, so afterwards the logs path leads to the outside folder, and the real folder
    // goes on under the name logs.old.
    const auto putLinkInPlace = [&] {
        fs::rename(logs.toStdString(), logs.toStdString() + ".old");
        fs::rename(base + "/home/data", logs.toStdString());
    };
    // The first pass swaps the folder between two runs of the service, the second while one is
    // running.
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "the next day's roll-over" : "the next start");
        // Clears what the pass before left behind. remove_all deletes a symbolic link without
        // following it, so the link inside home does not matter here.
        fs::remove_all(base + "/home");
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::permissions(outside, fs::perms(0755));
        std::ofstream(outside + "/server.log") << "the outside folder's own log";
        // Five years old and without a date in its name: a cleanup that went through the link
        // would delete this file by its age.
        fs::last_write_time(outside + "/server.log", fs::file_time_type::clock::now() - std::chrono::days(5 * 365));
        fs::create_directories(base + "/home");
        fs::create_directory_symlink(outside, base + "/home/data");
        // Taken after the age and mode are set and before a service starts, so a later difference
        // comes from the service.
        const FolderSnapshot before = snapshotOf(outside);
        // One second before midnight: two seconds later it is 00:00:01 on the 13th.
        clock_.setNow(QDateTime(QDate(2024, 5, 12), QTime(23, 59, 59)));
        console_.clear();

        const LogServiceOptions options{.logsDirectory = logs,
                                        .trustedDirectory = trusted,
                                        .console = [this](const QString& line) { console_ << line; }};
        {
            // Lives in a block of its own, so this service is gone before the other pass starts
            // the next one.
            LogService first(clock_, options);
            first.initialize();
            ASSERT_TRUE(first.isInitialized());
            if (running) {
                putLinkInPlace();
                clock_.advance(std::chrono::seconds(2));
                first.info(QStringLiteral("Main"), QStringLiteral("first after midnight"));
                // The first record after midnight still goes to the old day's file and brings on
                // the roll-over; the second is the one that must land in the new file.
                first.info(QStringLiteral("Main"), QStringLiteral("second after midnight"));
                first.flush();
                // The new file appears in the renamed folder: the running service stays with the
                // folder it opened and does not look up the path again.
                EXPECT_TRUE(readFile(logs + QStringLiteral(".old/2024-05-13-client.log"))
                                .contains(QStringLiteral("second after midnight")));
            }
        }
        if (!running) {
            putLinkInPlace();
            LogService next(clock_, options);
            next.initialize();
            EXPECT_FALSE(next.isInitialized());
            next.info(QStringLiteral("Main"), QStringLiteral("on the console"));
            // The refusal is reported once, and the service then carries on with the console.
            // Comparing the whole list also rules out a report of a deleted file.
            EXPECT_EQ(console_,
                      (QStringList{QStringLiteral("Failed to initialize LogService: cannot create directory ") + logs +
                                       QStringLiteral(": a symbolic link is in the way"),
                                   QStringLiteral("[INFO] [Main] on the console")}));
        }
        EXPECT_EQ(snapshotOf(outside), before);
        // The service must not clear the way by removing or replacing the link.
        EXPECT_TRUE(fs::is_symlink(logs.toStdString()));
    }
}

TEST_F(LogServiceTest, AppendsToTheFileOfTheSameDay) {
    touchLog(QStringLiteral("2024-05-12-client.log"));
    QFile earlier(logFile(QStringLiteral("2024-05-12")));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    // Ends in a line feed, so the opening line of the service starts on a line of its own.
    earlier.write("earlier line\n");
    earlier.close();

    LogService log(clock_, optionsFor(logsDirectory()));
    log.initialize();
    log.flush();
    const QStringList written = lines(readFile(logFile(QStringLiteral("2024-05-12"))));
    // The earlier line and the opening line that initialize writes; a service that truncated the
    // file would leave one.
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written[0], QStringLiteral("earlier line"));
}

TEST_F(LogServiceTest, RecordsGoToTheConsoleWithoutTimeWhileNoFileIsOpen) {
    LogService log(clock_, optionsFor(logsDirectory()));
    log.warning(QStringLiteral("Main"), QStringLiteral("before initialize"));
    log.initialize();
    log.flush();
    EXPECT_EQ(console_, QStringList{QStringLiteral("[WARN] [Main] before initialize")});
    // What was logged before initialize is not carried over into the file later.
    EXPECT_FALSE(readFile(logFile(QStringLiteral("2024-05-12"))).contains(QStringLiteral("before initialize")));
}

TEST_F(LogServiceTest, AFailedInitializeKeepsTheLogOnTheConsole) {
    // A directory cannot be made below a regular file, even by root.
    const QString blocker = directory_.path() + QStringLiteral("/blocker");
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    LogService log(clock_, optionsFor(blocker + QStringLiteral("/logs")));
    log.initialize();
    EXPECT_FALSE(log.isInitialized());
    log.info(QStringLiteral("Main"), QStringLiteral("still heard"));
    // The reason for the failure and then the record: initialize does not throw, and logging goes
    // on without a file.
    ASSERT_EQ(console_.size(), 2);
    EXPECT_TRUE(console_[0].startsWith(QStringLiteral("Failed to initialize LogService: ")))
        << console_[0].toStdString();
    EXPECT_EQ(console_[1], QStringLiteral("[INFO] [Main] still heard"));
}

TEST_F(LogServiceTest, TheFirstRecordAfterMidnightOpensTheNextDaysFileAndDeletesExpiredOnes) {
    clock_.setNow(QDateTime(QDate(2024, 5, 12), QTime(23, 59, 59, 500)));
    // On the 12th this file is three days old and goes at initialize, while the one of the 10th is
    // two days old and stays until the date changes.
    touchLog(QStringLiteral("2024-05-09-client.log"));
    touchLog(QStringLiteral("2024-05-10-client.log"));
    LogService log(clock_, optionsFor(logsDirectory()));
    log.initialize();
    EXPECT_EQ(console_, QStringList{QStringLiteral("Deleted old log file: 2024-05-09-client.log")});
    EXPECT_TRUE(QFile::exists(logFile(QStringLiteral("2024-05-10"))));

    // 23:59:59.500 becomes 00:00:00.500 on the 13th, but the roll-over waits for the next record.
    clock_.advance(milliseconds(1000));
    log.info(QStringLiteral("Main"), QStringLiteral("first after midnight"));
    log.info(QStringLiteral("Main"), QStringLiteral("second after midnight"));
    log.flush();

    // The record that meets the new date is still appended to the old file, under its new stamp.
    // The next file then starts with the rotation line, and the second record follows it.
    EXPECT_TRUE(lines(readFile(logFile(QStringLiteral("2024-05-12"))))
                    .endsWith(QStringLiteral("[2024-05-13 00:00:00.500] [INFO] [Main] first after midnight")));
    EXPECT_EQ(
        lines(readFile(logFile(QStringLiteral("2024-05-13")))),
        (QStringList{
            QStringLiteral("[2024-05-13 00:00:00.500] [INFO] [LogService] Log file rotated for new day: 2024-05-13"),
            QStringLiteral("[2024-05-13 00:00:00.500] [INFO] [Main] second after midnight"),
        }));
    EXPECT_FALSE(QFile::exists(logFile(QStringLiteral("2024-05-10"))));
    // On the 13th the file of the 10th has reached three days, so the roll-over deletes it without
    // a restart.
    EXPECT_EQ(console_.last(), QStringLiteral("Deleted old log file: 2024-05-10-client.log"));
}

// However much is logged, a day takes at most the day's file and its kept pieces, each within the
// size limit: the newest records stay in the day's file, the oldest pieces are dropped, and the
// pieces expire and are uploaded with their day.
TEST_F(LogServiceTest, ADaysLogIsBoundedByMovingFullFilesToNumberedPieces) {
    LogServiceOptions options = optionsFor(logsDirectory());
    // Small enough to overflow many times: a record here takes 105 bytes with its line feed, so
    // 1000 of them come to 105,000 bytes, while the day's file and two pieces hold at most 12,288.
    options.maxFileBytes = 4096;
    options.keptPieces = 2;
    LogService log(clock_, options);
    log.initialize();
    for (int i = 0; i < 1000; ++i) {
        log.warning(QStringLiteral("Flood"),
                    QStringLiteral("refusal %1 ").arg(i, 4, 10, QLatin1Char('0')) + QString(50, u'x'));
    }
    log.flush();

    const QString day = QStringLiteral("2024-05-12-client.log");
    // Listed from newest to oldest: the day's file, then .1, then .2. This is also the order by
    // name, which the folder listing uses.
    const QStringList pieces{day, day + QStringLiteral(".1"), day + QStringLiteral(".2")};
    EXPECT_EQ(QDir(logsDirectory()).entryList(QDir::Files, QDir::Name), pieces);
    QStringList records;
    for (const QString& name : pieces) {
        const QString path = logsDirectory() + u'/' + name;
        EXPECT_LE(QFileInfo(path).size(), options.maxFileBytes) << name.toStdString();
        const QStringList piece = lines(readFile(path));
        ASSERT_FALSE(piece.isEmpty()) << name.toStdString();
        // This holds for the oldest piece too, because the file that began with the initialize
        // line has long been dropped.
        EXPECT_TRUE(piece.first().endsWith(
            QStringLiteral("[INFO] [LogService] Log file reached 4096 bytes; earlier records are in %1.1").arg(day)))
            << piece.first().toStdString();
        // Each older piece goes in front of what is already gathered, without its notice line, so
        // the records end up in the order in which they were logged.
        records = piece.mid(1) + records;
    }
    // The newest records, without a gap.
    ASSERT_TRUE(records.last().contains(QStringLiteral("refusal 0999 "))) << records.last().toStdString();
    // The numbers must run without a gap up to 0999: if 100 records survive, the first is 0900 and
    // the last 0999.
    for (qsizetype i = 0; i < records.size(); ++i) {
        ASSERT_TRUE(
            records[i].contains(QStringLiteral("refusal %1 ").arg(1000 - records.size() + i, 4, 10, QLatin1Char('0'))))
            << records[i].toStdString();
    }

    std::vector<QString> uploaded;
    for (const DiagnosticLogFile& file : log.collectDiagnosticLogs()) uploaded.push_back(file.name);
    // Only the set of names matters here, not the order of collection.
    std::ranges::sort(uploaded);
    EXPECT_EQ(uploaded, std::vector<QString>(pieces.begin(), pieces.end()));

    // On the 15th the day's file and its pieces become three days old together, and the record
    // below triggers the roll-over that removes all three.
    clock_.advance(std::chrono::hours(72));
    log.info(QStringLiteral("Main"), QStringLiteral("three days later"));
    log.flush();
    EXPECT_EQ(QDir(logsDirectory()).entryList(QDir::Files), QStringList{QStringLiteral("2024-05-15-client.log")});
}

TEST_F(LogServiceTest, TheFirstLineReportsTransportLogging) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* reported;
    };
    // Only the word true counts, in any of the three spellings tried; another word or no value
    // reports false.
    const Case cases[] = {{nullptr, "false"}, {"true", "true"}, {"TRUE", "true"}, {"True", "true"}, {"yes", "false"}};
    for (const Case& c : cases) {
        // Each case has its own folder, so the file holds the opening line of that case alone.
        QTemporaryDir logs;
        // The variable is set before the service is built, so it is in place whenever the service
        // reads it.
        if (c.value != nullptr) {
            qputenv("LUMARIS_TRANSLOG", c.value);
        } else {
            qunsetenv("LUMARIS_TRANSLOG");
        }
        LogService log(clock_, {.logsDirectory = logs.path(), .console = [](const QString&) {}});
        log.initialize();
        log.flush();
        EXPECT_TRUE(readFile(logs.path() + QStringLiteral("/2024-05-12-client.log"))
                        .contains(QStringLiteral(", translog: %1)").arg(QLatin1String(c.reported))))
            << (c.value != nullptr ? c.value : "(unset)");
    }
    // The environment belongs to the whole process, so the last value must not reach later tests.
    qunsetenv("LUMARIS_TRANSLOG");
}

TEST_F(LogServiceTest, SecretsAreRedactedInFileAndConsoleLines) {
    LogService log(clock_, optionsFor(logsDirectory()));
    const QString secretLine = QStringLiteral("GET wss://s/ws?token=eyJhbGciOi.x.y with Authorization: Bearer abc.def");
    // Logged once before and once after initialize, so the same text takes the console path first
    // and then the file path.
    log.info(QStringLiteral("SignalingService"), secretLine);
    log.initialize();
    log.info(QStringLiteral("SignalingService"), secretLine);
    log.flush();

    const QString redacted = QStringLiteral("GET wss://s/ws?token=<redacted> with Authorization: Bearer <redacted>");
    EXPECT_EQ(console_.front(), QStringLiteral("[INFO] [SignalingService] ") + redacted);
    EXPECT_TRUE(readFile(logFile(QStringLiteral("2024-05-12"))).contains(redacted));
    // Checked apart from the redacted text, which could be present alongside a raw copy.
    EXPECT_FALSE(readFile(logFile(QStringLiteral("2024-05-12"))).contains(QStringLiteral("eyJhbGciOi")));
}

// The category's name, not the variable's, appears as the logger in the expected lines.
Q_LOGGING_CATEGORY(authServiceLog, "AuthService")

TEST_F(LogServiceTest, QtLoggingCategoriesReachTheLogAsNamedLoggersAtInfoAndAbove) {
    LogService log(clock_, optionsFor(logsDirectory()));
    log.initialize();
    {
        // Routing lasts as long as this object: leaving the block ends it, so the warning logged
        // below must not reach the file.
        const QtLogRouting routing(log);
        qCDebug(authServiceLog) << "dropped below the root level";
        qCInfo(authServiceLog).noquote() << "info record";
        qCWarning(authServiceLog).noquote() << "warning record";
        qCCritical(authServiceLog).noquote() << "severe record";
    }
    qCWarning(authServiceLog) << "after the routing ended";
    log.flush();

    QStringList records = lines(readFile(logFile(QStringLiteral("2024-05-12"))));
    // Drops the opening line. The exact comparison then shows that the debug record and the late
    // warning are absent, and that a critical message is written as ERROR.
    records.removeFirst();
    EXPECT_EQ(records, (QStringList{
                           QStringLiteral("[2024-05-12 08:00:00.123] [INFO] [AuthService] info record"),
                           QStringLiteral("[2024-05-12 08:00:00.123] [WARN] [AuthService] warning record"),
                           QStringLiteral("[2024-05-12 08:00:00.123] [ERROR] [AuthService] severe record"),
                       }));
}

}  // namespace
}  // namespace lumaris::app
