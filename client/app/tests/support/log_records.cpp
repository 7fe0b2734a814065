/*
 * Reads client log files back as lists of records. A file is split into lines, and a line that
 * opens with a bracketed time stamp loses it; the timed variant parses the stamp and keeps it
 * beside the rest. Across a directory the files are joined in name order, each keeping its own
 * line order.
 */
#include "log_records.hpp"

#include <QDir>
#include <QFile>

namespace lumaris::app::testing {
namespace {

// The file's lines, none of them empty; none when it cannot be read.
QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// The files are named by date (yyyy-MM-dd-client.log), so name order is day order.
QStringList clientLogFiles(const QString& logsDirectory) {
    const QDir directory(logsDirectory);
    QStringList paths;
    for (const QString& name : directory.entryList({QStringLiteral("*-client.log")}, QDir::Files, QDir::Name)) {
        paths << directory.filePath(name);
    }
    return paths;
}

}  // namespace

QStringList logRecords(const QString& path) {
    QStringList records;
    for (const QString& line : fileLines(path)) {
        // Cuts after the first "] " only, so "[2024-05-12 08:00:00.000] [INFO] [Tag] text" keeps
        // its level and tag.
        records << (line.startsWith(u'[') ? line.mid(line.indexOf(QStringLiteral("] ")) + 2) : line);
    }
    return records;
}

QStringList clientLogRecords(const QString& logsDirectory) {
    QStringList records;
    for (const QString& path : clientLogFiles(logsDirectory)) records += logRecords(path);
    return records;
}

std::vector<TimedLogRecord> timedClientLogRecords(const QString& logsDirectory) {
    static const QString kStampFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
    std::vector<TimedLogRecord> records;
    for (const QString& path : clientLogFiles(logsDirectory)) {
        for (const QString& line : fileLines(path)) {
            // The format is 23 characters long; with the opening bracket and the "] " after it,
            // the message starts at 26, and a shorter line cannot hold a whole stamp.
            if (!line.startsWith(u'[') || line.size() < kStampFormat.size() + 3) continue;
            const QDateTime time = QDateTime::fromString(line.mid(1, kStampFormat.size()), kStampFormat);
            // A continuation line may itself start with a bracket; it is dropped here because no
            // time can be parsed from it.
            if (time.isValid()) records.push_back({time, line.mid(kStampFormat.size() + 3)});
        }
    }
    return records;
}

}  // namespace lumaris::app::testing
