#pragma once

#include <QHostAddress>
#include <QString>

#include <expected>
#include <vector>

#include "gamestream/gamestream_error.hpp"

namespace lumaris::app {

// One host address with its video, audio and control ports, as the endpoint record offers it.
struct GameStreamUdpTarget {
    QString host;
    int videoPort = 0;
    int audioPort = 0;
    int controlPort = 0;

    bool operator==(const GameStreamUdpTarget&) const = default;
};

// The target the session's datagrams go to once one is chosen: one host for video, audio and
// control.
struct GameStreamCommittedTarget {
    QHostAddress host;
    quint16 videoPort = 0;
    quint16 audioPort = 0;
    quint16 controlPort = 0;

    // A normalised target (an IPv4 address and ports in 1..65535).
    static GameStreamCommittedTarget from(const GameStreamUdpTarget& target);
};

// At most the first 4 distinct targets, in order. Every target examined must be an IPv4 address
// with three ports in 1..65535, and no control endpoint may lead to two sets of media ports.
std::expected<std::vector<GameStreamUdpTarget>, GameStreamError> normalizeGameStreamUdpTargets(
    const std::vector<GameStreamUdpTarget>& candidates);

}  // namespace lumaris::app
