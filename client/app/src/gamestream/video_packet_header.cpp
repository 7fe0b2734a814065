/*
 * Decodes the fixed header at the front of a video datagram into host byte order.
 */
#include "gamestream/video_packet_header.hpp"

#include <QtEndian>

namespace lumaris::app {

// Bytes past the header are ignored, so a whole datagram can be passed. Bytes 0x01 0x02 at offset
// 2 give packetIndex 0x0201, or 513, which in a multi-block frame is block 1, index 1.
std::expected<VideoPacketHeader, GameStreamError> VideoPacketHeader::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSize) {
        return std::unexpected(GameStreamError::argument(QStringLiteral("bytes"), QStringLiteral("Invalid header size"),
                                                         QString::number(bytes.size())));
    }
    return VideoPacketHeader{
        .flags = bytes[0],
        .frameType = bytes[1],
        .packetIndex = qFromLittleEndian<quint16>(bytes.data() + 2),
        .frameIndex = qFromLittleEndian<quint32>(bytes.data() + 4),
        .timestamp = qFromLittleEndian<quint32>(bytes.data() + 8),
        .packetCount = qFromLittleEndian<quint16>(bytes.data() + 12),
        .parityInfo = qFromLittleEndian<quint16>(bytes.data() + 14),
    };
}

}  // namespace lumaris::app
