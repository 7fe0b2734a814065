#include "log_records.hpp"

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

}  // namespace lumaris::app::testing
