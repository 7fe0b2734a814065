#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace lumaris::service {

// One candidate set of host ports: the NVHTTP listener and the three UDP channels, all moved
// by the same offset so that a second host can take the next set whole.
struct PortBlock {
    static constexpr std::uint16_t kCandidateCount = 16;

    std::uint16_t port_offset = 0;
    std::uint16_t nvhttp_tcp = 0;
    std::uint16_t video_udp = 0;
    std::uint16_t control_udp = 0;
    std::uint16_t audio_udp = 0;

    // Block k: 47989/47998/47999/48000 + 1000 x k; nothing when a port would pass 65535.
    static std::optional<PortBlock> from_index(std::uint16_t k);

    friend bool operator==(const PortBlock&, const PortBlock&) = default;
};

// Blocks 0 to 15, in the order the host tries them.
std::vector<PortBlock> candidate_port_blocks();

}  // namespace lumaris::service
