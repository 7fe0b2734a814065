/*
 * Decodes the fixed header at the front of an audio datagram and ignores whatever follows it.
 */
#include "gamestream/audio_packet_header.hpp"

#include <QtEndian>

namespace lumaris::app {

std::expected<AudioPacketHeader, GameStreamError> AudioPacketHeader::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSize) {
        return std::unexpected(GameStreamError::argument(QStringLiteral("bytes"), QStringLiteral("Invalid header size"),
                                                         QString::number(bytes.size())));
    }
    // Offset 2 is not aligned for a 32-bit value; reading through qFromLittleEndian allows that on
    // any host byte order.
    return AudioPacketHeader{qFromLittleEndian<quint16>(bytes.data()), qFromLittleEndian<quint32>(bytes.data() + 2)};
}

}  // namespace lumaris::app
