#pragma once

#include <QDir>
#include <QFile>

namespace lumaris::webrtc::testing {

// The threads of this process that run an ICE agent ("<element>:ice"); one lives per engine peer.
inline int iceAgentThreads() {
    int count = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed().endsWith(":ice")) ++count;
    }
    return count;
}

}  // namespace lumaris::webrtc::testing
