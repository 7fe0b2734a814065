#include "core/log_service.hpp"

#include <QDir>

#include <cstdio>

#include "core/log_redaction.hpp"

namespace lumaris::app {
namespace {

const QString kRole = QStringLiteral("client");
const QString kTag = QStringLiteral("LogService");

QString logFilePath(const QString& directory, QDate date) {
    return directory + u'/' + date.toString(QStringLiteral("yyyy-MM-dd")) + u'-' + kRole + QStringLiteral(".log");
}

bool transportLoggingRequested() {
    return qEnvironmentVariable("LUMARIS_TRANSLOG").toLower() == u"true";
}

}  // namespace

QString levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return QStringLiteral("DEBUG");
        case LogLevel::Info:
            return QStringLiteral("INFO");
        case LogLevel::Warn:
            return QStringLiteral("WARN");
        case LogLevel::Error:
            return QStringLiteral("ERROR");
    }
    return {};
}

void printToConsole(const QString& line) {
    std::fputs((line.toUtf8() + '\n').constData(), stdout);
    std::fflush(stdout);
}

LogService::LogService(Clock& clock, LogServiceOptions options) : clock_(clock), options_(std::move(options)) {}

LogService::~LogService() {
    closeFile();
}

void LogService::initialize() {
    std::lock_guard lock(mutex_);
    if (initialized_) return;
    const bool translog = transportLoggingRequested();
    if (options_.logsDirectory.isEmpty()) {
        options_.console(QStringLiteral("Failed to initialize LogService: no application-support directory"));
        return;
    }
    if (!QDir().mkpath(options_.logsDirectory)) {
        options_.console(QStringLiteral("Failed to initialize LogService: cannot create directory ") +
                         options_.logsDirectory);
        return;
    }
    const QDateTime now = clock_.now();
    currentDate_ = now.date();
    if (auto opened = openFileFor(currentDate_); !opened) {
        options_.console(QStringLiteral("Failed to initialize LogService: ") + opened.error());
        return;
    }
    initialized_ = true;
    writeRecord(LogLevel::Info, kTag,
                QStringLiteral("Log file initialized: %1 (role: %2, translog: %3)")
                    .arg(file_.fileName(), kRole, translog ? QStringLiteral("true") : QStringLiteral("false")));
    deleteExpiredLogs(options_.logsDirectory, now, options_.console);
}

bool LogService::isInitialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

void LogService::log(LogLevel level, const QString& tag, const QString& message) {
    std::lock_guard lock(mutex_);
    writeRecord(level, tag, redactSecrets(message));
}

void LogService::flush() {
    std::lock_guard lock(mutex_);
    if (file_.isOpen()) file_.flush();
}

std::vector<DiagnosticLogFile> LogService::collectDiagnosticLogs() {
    flush();
    if (options_.logsDirectory.isEmpty()) return {};
    return collectLogFiles(options_.logsDirectory);
}

// The record that notices a new day still goes to the previous day's file; the switch follows it.
void LogService::writeRecord(LogLevel level, const QString& tag, const QString& message) {
    const QDateTime now = clock_.now();
    const QString record = u'[' + levelName(level) + QStringLiteral("] [") + tag + QStringLiteral("] ") + message;
    if (initialized_ && file_.isOpen()) {
        const QString stamp = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        file_.write((u'[' + stamp + QStringLiteral("] ") + record + u'\n').toUtf8());
    } else {
        options_.console(record);
    }
    if (initialized_ && now.date() != currentDate_) rotateTo(now.date());
}

void LogService::rotateTo(QDate today) {
    currentDate_ = today;
    if (auto opened = openFileFor(today); !opened) {
        options_.console(QStringLiteral("Log rotation failed: ") + opened.error());
        return;
    }
    writeRecord(LogLevel::Info, kTag,
                QStringLiteral("Log file rotated for new day: ") + today.toString(QStringLiteral("yyyy-MM-dd")));
    deleteExpiredLogs(options_.logsDirectory, clock_.now(), options_.console);
}

std::expected<void, QString> LogService::openFileFor(QDate date) {
    closeFile();
    file_.setFileName(logFilePath(options_.logsDirectory, date));
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return std::unexpected(QStringLiteral("cannot open %1: %2").arg(file_.fileName(), file_.errorString()));
    }
    return {};
}

void LogService::closeFile() {
    if (file_.isOpen()) file_.close();
}

}  // namespace lumaris::app
