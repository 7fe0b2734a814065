#pragma once

#include <QByteArray>

#include <cstdint>
#include <span>
#include <vector>

#include "gamestream/gamestream_fec_assembly.hpp"
#include "gamestream/gamestream_session_keys.hpp"
#include "gamestream/video_packet_header.hpp"

namespace lumaris::app::testing {

// One video datagram as a host seals it: the header, then the plaintext and its tag under the
// session key.
QByteArray sealVideoDatagram(const VideoPacketHeader& header, std::span<const std::uint8_t> plaintext,
                             const GameStreamSessionKeys& keys);

enum class VideoLayout { raw, parity, multiBlock };

// A frame cut into datagrams by the host's own packetiser, in sending order: raw slices, one
// block with 20 % parity, or several blocks with parity (for frames above one block's size).
std::vector<QByteArray> sealVideoFrame(std::span<const std::uint8_t> frame, std::uint32_t frameIndex, bool keyframe,
                                       VideoLayout layout, const GameStreamSessionKeys& keys);

// Pseudo-random bytes, the same for the same seed.
std::vector<std::uint8_t> videoBytes(std::size_t size, unsigned seed = 1);

}  // namespace lumaris::app::testing
