#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QString>

#include "core/log_service.hpp"

namespace lumaris::bench {

// What the log files of `log` in `directory` hold once everything the log queued is written.
inline qint64 loggedBytes(app::LogService& log, const QString& directory) {
    log.flush();
    qint64 bytes = 0;
    for (QDirIterator files(directory, QDir::Files); files.hasNext();) bytes += QFileInfo(files.next()).size();
    return bytes;
}

}  // namespace lumaris::bench
