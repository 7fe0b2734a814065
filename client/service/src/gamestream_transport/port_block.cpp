/*
 * Derives port sets by adding 1000 per index to four base ports, and lists the sets in index
 * order.
 */
#include "gamestream_transport/port_block.hpp"

#include <limits>

namespace lumaris::service {

std::optional<PortBlock> PortBlock::from_index(std::uint16_t k) {
    const std::uint32_t offset = 1000u * k;
    // Checked in 32 bits before narrowing, and against the highest base only: k = 17 gives 65000
    // and passes, k = 18 gives 66000 and yields nothing.
    if (48000u + offset > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    const auto port = [offset](std::uint32_t base) { return static_cast<std::uint16_t>(base + offset); };
    return PortBlock{.port_offset = static_cast<std::uint16_t>(offset),
                     .nvhttp_tcp = port(47989),
                     .video_udp = port(47998),
                     .control_udp = port(47999),
                     .audio_udp = port(48000)};
}

std::vector<PortBlock> candidate_port_blocks() {
    std::vector<PortBlock> blocks;
    // The dereference relies on kCandidateCount staying at 18 or less; the last index now, 15,
    // reaches port 63000.
    for (std::uint16_t k = 0; k < PortBlock::kCandidateCount; ++k) blocks.push_back(*PortBlock::from_index(k));
    return blocks;
}

}  // namespace lumaris::service
