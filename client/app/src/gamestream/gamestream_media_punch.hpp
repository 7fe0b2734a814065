#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace lumaris::app {

// What the viewer sends to the host's video and audio ports to open its NAT's mappings: 0x00,
// followed by the host's session number as u32 little-endian when it is in 1..0xFFFFFFFF.
QByteArray gameStreamMediaPunch(std::optional<qint64> sessionId);

}  // namespace lumaris::app
