#pragma once

#include <QDir>

namespace lumaris::app::testing {

// What this process holds now: its open file descriptors and its threads.
inline qsizetype openDescriptors() {
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
        .size();
}

inline qsizetype processThreads() {
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

}  // namespace lumaris::app::testing
