#pragma once

#include <QString>

#include <optional>

namespace lumaris::app {

// The process's resident memory in whole MiB; nothing when the system does not say.
std::optional<qint64> residentMemoryMiB();

// The memory diagnostics line between two samples 3 s apart: a warning with the growth rate when
// memory moves by 5 MB/s or more, else a plain line.
struct MemoryDiagnostic {
    bool warning = false;
    QString line;
};
MemoryDiagnostic describeMemoryGrowth(qint64 previousMiB, qint64 currentMiB, int createdPeerConnections,
                                      const QString& status);

}  // namespace lumaris::app
