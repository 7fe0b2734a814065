#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.hpp"

namespace lumaris::app {

// A transfer's speed in bytes per second: sampled at most every 250 ms, each sample blended into
// the smoothed rate with the weight `keep` for the old rate. `clock` must outlive it.
class TransferSpeed {
public:
    static constexpr std::chrono::milliseconds kSampleInterval{250};

    TransferSpeed(Clock& clock, double keep) : clock_(clock), keep_(keep), sampledAt_(clock.steadyNow()) {}

    // Takes the running byte count; answers the smoothed rate.
    double update(std::uint64_t bytes) {
        const auto now = clock_.steadyNow();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - sampledAt_);
        if (elapsed >= kSampleInterval) {
            const double instant = static_cast<double>(bytes - sampledBytes_) * 1000.0 / elapsed.count();
            rate_ = rate_ == 0.0 ? instant : keep_ * rate_ + (1.0 - keep_) * instant;
            sampledAt_ = now;
            sampledBytes_ = bytes;
        }
        return rate_;
    }
    double rate() const { return rate_; }
    void reset() {
        rate_ = 0.0;
        sampledBytes_ = 0;
        sampledAt_ = clock_.steadyNow();
    }

private:
    Clock& clock_;
    double keep_;
    double rate_ = 0.0;
    std::uint64_t sampledBytes_ = 0;
    std::chrono::steady_clock::time_point sampledAt_;
};

}  // namespace lumaris::app
