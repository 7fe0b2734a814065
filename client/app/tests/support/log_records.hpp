#pragma once

#include <QDateTime>
#include <QStringList>

#include <vector>

namespace lumaris::app::testing {

// The lines of a log file, each record's time stamp removed: "[INFO] [Tag] message". Lines that
// continue a multi-line message stay as they are.
QStringList logRecords(const QString& path);

// The records of every day's client log in a logs directory, oldest day first: a test whose clock
// passes midnight finds the records written before and after it.
QStringList clientLogRecords(const QString& logsDirectory);

// A record with the time the program stamped on it.
struct TimedLogRecord {
    QDateTime time;
    QString record;
};

// The records of every day's client log, oldest first, with their time stamps; lines that
// continue a multi-line message are left out.
std::vector<TimedLogRecord> timedClientLogRecords(const QString& logsDirectory);

}  // namespace lumaris::app::testing
