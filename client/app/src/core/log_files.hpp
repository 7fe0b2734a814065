#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

namespace lumaris::app {

// Log files are kept while their date lies less than this far in the past.
inline constexpr qint64 kLogRetentionSeconds = 72 * 3600;
// A diagnostic upload takes at most this much of one file (its end) and of all files together.
inline constexpr qsizetype kDiagnosticFileChars = 1'048'576;
inline constexpr qsizetype kDiagnosticTotalChars = 3'145'728;

struct DiagnosticLogFile {
    QString name;
    QString content;
};

// A log file by name: it ends with ".log" or contains ".log." (a rotated copy), in any letter case.
bool isLogFileName(const QString& fileName);

// The log files are the regular files of the open logs directory `directory`; a link there is
// neither followed nor removed.

// Deletes the log files whose date (the first yyyy-MM-dd in the name, else the modification time)
// is not later than `now` minus the retention. Reports each step on `console`.
void deleteExpiredLogs(int directory, const QDateTime& now, const std::function<void(const QString&)>& console);

// The log files, newest first, each cut to its last kDiagnosticFileChars characters, until the
// next file would take the total past kDiagnosticTotalChars.
std::vector<DiagnosticLogFile> collectLogFiles(int directory);

}  // namespace lumaris::app
