#pragma once

#include <QString>

#include <cstdint>

namespace lumaris::app {

// Who may use an answer about the host's monitors: the host session of the launch, the signaling
// session and the selection generation. The host echoes all three, so that answers for an older
// session, epoch or selection are told apart. Both media paths use it.
struct GameStreamMonitorControlAuthority {
    std::int64_t gameSession = 0;
    QString signalingEpoch;
    std::int64_t selectionGeneration = 0;

    bool operator==(const GameStreamMonitorControlAuthority&) const = default;
};

}  // namespace lumaris::app
