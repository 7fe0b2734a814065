#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/value.hpp"

namespace lumaris::program {

// Measures how long the native receiver keeps receiving data while it waits for a key frame it
// asked for; a host that never sends one would otherwise leave the picture frozen forever.
// Receive queue only.
class GameStreamRecoveryWorkGuard {
public:
    static constexpr std::uint64_t kMaxWorkNs = 1'999'999'999;
    static constexpr std::uint64_t kMaxSampleGapNs = 100'000'000;

    // Takes one receiver snapshot; fails with the sentence that ends the native path.
    std::expected<void, std::string> sample(const engine::ValueMap& snapshot, std::uint64_t nowNs);

    std::uint64_t workNs() const { return workNs_; }

private:
    std::uint64_t serial_ = 0;
    std::int64_t keyframeIndex_ = -1;
    std::uint64_t framesReceived_ = 0;
    std::uint64_t packetsReceived_ = 0;
    std::uint64_t incompleteFrames_ = 0;
    std::optional<std::uint64_t> sampledAtNs_;
    std::uint64_t workNs_ = 0;
};

}  // namespace lumaris::program
