#pragma once

#include <QStringList>

namespace lumaris::app::testing {

// The lines of a log file, each record's time stamp removed: "[INFO] [Tag] message". Lines that
// continue a multi-line message stay as they are.
QStringList logRecords(const QString& path);

}  // namespace lumaris::app::testing
