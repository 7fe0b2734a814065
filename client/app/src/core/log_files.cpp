#include "core/log_files.hpp"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace lumaris::app {
namespace {

QDateTime fileDate(const QFileInfo& file) {
    static const QRegularExpression datePattern(QStringLiteral(R"((\d{4}-\d{2}-\d{2}))"));
    const QRegularExpressionMatch match = datePattern.match(file.fileName());
    if (match.hasMatch()) {
        const QDate date = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
        if (date.isValid()) return date.startOfDay();
    }
    return file.lastModified();
}

QFileInfoList regularFiles(const QString& directory, QDir::SortFlags sort) {
    return QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot, sort);
}

// Reads only the end of a large file: a character takes at most four bytes.
QString readTail(QFile& file, qsizetype maxChars) {
    const qint64 maxBytes = 4 * static_cast<qint64>(maxChars);
    if (file.size() > maxBytes) file.seek(file.size() - maxBytes);
    QString text = QString::fromUtf8(file.readAll());
    if (text.size() > maxChars) text = text.right(maxChars);
    return text;
}

}  // namespace

bool isLogFileName(const QString& fileName) {
    const QString lower = fileName.toLower();
    return lower.endsWith(u".log") || lower.contains(u".log.");
}

void deleteExpiredLogs(const QString& directory, const QDateTime& now,
                       const std::function<void(const QString&)>& console) {
    if (!QDir(directory).exists()) {
        console(QStringLiteral("Failed to cleanup old logs: directory %1 does not exist").arg(directory));
        return;
    }
    const QDateTime cutoff = now.addSecs(-kLogRetentionSeconds);
    for (const QFileInfo& file : regularFiles(directory, QDir::NoSort)) {
        if (!isLogFileName(file.fileName()) || fileDate(file) > cutoff) continue;
        QFile victim(file.absoluteFilePath());
        if (victim.remove()) {
            console(QStringLiteral("Deleted old log file: ") + file.fileName());
        } else {
            console(QStringLiteral("Failed to delete old log file %1: %2").arg(file.fileName(), victim.errorString()));
        }
    }
}

std::vector<DiagnosticLogFile> collectLogFiles(const QString& directory) {
    std::vector<DiagnosticLogFile> files;
    qsizetype total = 0;
    for (const QFileInfo& info : regularFiles(directory, QDir::Time)) {
        if (!isLogFileName(info.fileName())) continue;
        QFile file(info.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly)) continue;
        QString content = readTail(file, kDiagnosticFileChars);
        total += content.size();
        if (total > kDiagnosticTotalChars) break;
        files.push_back({info.fileName(), std::move(content)});
    }
    return files;
}

}  // namespace lumaris::app
