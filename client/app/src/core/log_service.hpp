#pragma once

#include <QDate>
#include <QFile>
#include <QString>

#include <QCoroTask>

#include <expected>
#include <functional>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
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
    ConsoleWriter console = printToConsole;
};

// The one logger of App. One line per record into "<yyyy-MM-dd>-client.log" of the local day,
// three days of files kept, the console while no file is open. Secrets in messages are
// redacted whatever the caller passed. Records may come from any thread; uploads run on the UI loop.
class LogService {
public:
    LogService(Clock& clock, LogServiceOptions options);
    ~LogService();

    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // Opens today's file and deletes expired ones. Runs once; when it fails the log stays on the console.
    void initialize();
    bool isInitialized() const;

    // Never blocks on the disk (the file is buffered) and never throws.
    void log(LogLevel level, const QString& tag, const QString& message);
    void debug(const QString& tag, const QString& message) { log(LogLevel::Debug, tag, message); }
    void info(const QString& tag, const QString& message) { log(LogLevel::Info, tag, message); }
    void warning(const QString& tag, const QString& message) { log(LogLevel::Warn, tag, message); }
    void error(const QString& tag, const QString& message) { log(LogLevel::Error, tag, message); }

    void flush();

    // The newest log files, for a diagnostic upload.
    std::vector<DiagnosticLogFile> collectDiagnosticLogs();

    // Posts the collected logs to `uploadUrl` with the bearer `uploadToken`. Never throws; the
    // outcome is logged.
    QCoro::Task<> uploadDiagnostics(QString uploadUrl, QString uploadToken, QString requestId);

private:
    std::expected<void, QString> openFileFor(QDate date);
    void closeFile();
    void writeRecord(LogLevel level, const QString& tag, const QString& message);
    void rotateTo(QDate today);

    Clock& clock_;
    const LogServiceOptions options_;
    mutable std::recursive_mutex mutex_;
    bool initialized_ = false;
    QDate currentDate_;
    QFile file_;
};

}  // namespace lumaris::app
