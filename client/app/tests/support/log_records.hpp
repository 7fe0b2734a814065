#pragma once

#include <QStringList>

namespace lumaris::app::testing {

// The lines of a log file, each record's time stamp removed: "[INFO] [Tag] message". Lines that
// continue a multi-line message stay as they are.
QStringList logRecords(const QString& path);

// The records of every day's client log in a logs directory, oldest day first: a test whose clock
// passes midnight finds the records written before and after it.
QStringList clientLogRecords(const QString& logsDirectory);

}  // namespace lumaris::app::testing
