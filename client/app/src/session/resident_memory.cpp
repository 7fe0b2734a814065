/*
 * Reads the process's resident memory from Linux's /proc and words the log line that compares two
 * readings.
 */
#include "session/resident_memory.hpp"

#include <QFile>

#include <unistd.h>

#include <cmath>

namespace lumaris::app {

std::optional<qint64> residentMemoryMiB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return std::nullopt;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    bool ok = false;
    // The second field of statm counts resident pages; `ok` stays false when it is absent or not a
    // number. With 4096-byte pages, 25600 pages give 100 MiB.
    const qint64 pages = fields.size() > 1 ? fields[1].toLongLong(&ok) : 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (!ok || pageSize <= 0) return std::nullopt;
    return pages * pageSize / 1048576;
}

MemoryDiagnostic describeMemoryGrowth(qint64 previousMiB, qint64 currentMiB, int createdPeerConnections,
                                      const QString& status) {
    const double rate = static_cast<double>(currentMiB - previousMiB) / 3.0;
    const QString tail = QStringLiteral(", pcCreated=%1, status=%2").arg(createdPeerConnections).arg(status);
    // From 100 to 115 MiB the rate is 5.0 and warns; 114 gives 4.67 and does not. A drop warns
    // too, its minus sign coming from the number itself.
    if (std::abs(rate) >= 5.0) {
        const QString sign = rate >= 0 ? QStringLiteral("+") : QString();
        return {true, QStringLiteral("MEM: rss=%1MB (%2%3MB/s)").arg(currentMiB).arg(sign).arg(rate, 0, 'f', 0) + tail};
    }
    return {false, QStringLiteral("MEM: rss=%1MB").arg(currentMiB) + tail};
}

}  // namespace lumaris::app
