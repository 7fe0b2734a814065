#pragma once

#include <QDate>
#include <QFile>
#include <QString>

#include <QCoroTask>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/file_descriptor.hpp"
#include "core/log_files.hpp"

namespace lumaris::app {

enum class LogLevel { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN", "ERROR".
QString levelName(LogLevel level);

// Where lines go while no log file is open.
using ConsoleWriter = std::function<void(const QString& line)>;
void printToConsole(const QString& line);

struct LogServiceOptions {
    // The directory of the daily files ("logs" under the application-support directory).
    QString logsDirectory;
    // The directory above it that the user chose (the XDG data directory), taken as it is; the
    // folders below it are the program's own and never reached through a link. Empty: the parent
    // of logsDirectory.
    QString trustedDirectory = {};
    ConsoleWriter console = printToConsole;
    // Past this size the day's file moves to "<name>.1" (earlier pieces to ".2" and on, up to
    // keptPieces, the oldest dropped) and a fresh one begins, so that a flood of records cannot
    // fill the disk. At least one piece is kept.
    qint64 maxFileBytes = 8 * 1024 * 1024;
    int keptPieces = 3;
};

// The one logger of App. One line per record into "<yyyy-MM-dd>-client.log" of the local day,
// three days of files kept, the console while no file is open. Secrets in messages are
// redacted whatever the caller passed, and control characters escaped ("\n", "\x00"), so that a
// record is one line whatever it quotes. Records may come from any thread; uploads run on the UI loop.
// Once the file is open, a writer thread of its own does every disk write: a warning or an error
// reaches the file at once, any other record within kLazyWriteInterval, so that a process killed
// without warning loses at most that much. The folder and its files are the user's alone (they
// name viewers and every transferred path). The folder is opened without following a link and
// held open: the day's files, their pieces and their expiry all happen in it, whatever is renamed
// on its path later.
class LogService {
public:
    LogService(Clock& clock, LogServiceOptions options);
    ~LogService();

    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // Opens today's file and deletes expired ones. Runs once; when it fails the log stays on the console.
    void initialize();
    bool isInitialized() const;

    static constexpr std::chrono::milliseconds kLazyWriteInterval{1000};

    // Never blocks on the disk (the writer thread writes) and never throws.
    void log(LogLevel level, const QString& tag, const QString& message);
    void debug(const QString& tag, const QString& message) { log(LogLevel::Debug, tag, message); }
    void info(const QString& tag, const QString& message) { log(LogLevel::Info, tag, message); }
    void warning(const QString& tag, const QString& message) { log(LogLevel::Warn, tag, message); }
    void error(const QString& tag, const QString& message) { log(LogLevel::Error, tag, message); }

    // Returns once every record logged before has been handed to the system.
    void flush();

    // The newest log files, for a diagnostic upload.
    std::vector<DiagnosticLogFile> collectDiagnosticLogs();

    // Posts the collected logs to `uploadUrl` with the bearer `uploadToken`. Never throws; the
    // outcome is logged.
    QCoro::Task<> uploadDiagnostics(QString uploadUrl, QString uploadToken, QString requestId);

private:
    struct PendingRecord {
        QDateTime time;
        QByteArray line;
    };

    std::expected<void, QString> openFileFor(QDate date);
    void writeRecord(LogLevel level, const QString& tag, const QString& message);
    void enqueue(const QDateTime& time, const QString& record, bool urgent);
    void runWriter();
    void writeBatch(std::vector<PendingRecord>& batch);
    void append(const QByteArray& line);
    void rotateTo(const QDateTime& time);
    void startNextPiece(const QDateTime& time);

    Clock& clock_;
    const LogServiceOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    bool initialized_ = false;
    bool urgent_ = false;
    bool stopping_ = false;
    std::vector<PendingRecord> pending_;
    qsizetype pendingBytes_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t writtenCount_ = 0;
    // Set once by initialize(), before the writer thread starts.
    FileDescriptor directory_;
    // The writer thread's own, once it runs.
    QDate currentDate_;
    QString fileName_;
    QFile file_;
    qint64 fileBytes_ = 0;
    std::thread writer_;
};

}  // namespace lumaris::app
