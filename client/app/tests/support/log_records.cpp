#include "log_records.hpp"

#include <QDir>
#include <QFile>

namespace lumaris::app::testing {

QStringList logRecords(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList records;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        records << (line.startsWith(u'[') ? line.mid(line.indexOf(QStringLiteral("] ")) + 2) : line);
    }
    return records;
}

QStringList clientLogRecords(const QString& logsDirectory) {
    const QDir directory(logsDirectory);
    QStringList records;
    // The files are named by date (yyyy-MM-dd-client.log), so name order is day order.
    for (const QString& name : directory.entryList({QStringLiteral("*-client.log")}, QDir::Files, QDir::Name)) {
        records += logRecords(directory.filePath(name));
    }
    return records;
}

}  // namespace lumaris::app::testing
