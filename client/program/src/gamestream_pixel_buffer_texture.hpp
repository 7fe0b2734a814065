#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/texture_registry.hpp"
#include "media_sample.hpp"
#include "monotonic_clock.hpp"

namespace lumaris::program {

// The texture through which the remote view draws decoded GameStream video: it holds the newest
// published image and hands it to the engine whenever the engine draws, without copying, as often
// as asked. It records which image the engine took last and how long after its publication.
// Any thread.
class GameStreamPixelBufferTexture final : public engine::Texture {
public:
    struct Pulls {
        std::int64_t lastPulledFrameIndex = -1;
        std::int64_t lastPullLatencyUs = -1;
        std::int64_t pullCount = 0;
    };

    explicit GameStreamPixelBufferTexture(std::shared_ptr<const platform::MonotonicClock> clock)
        : clock_(std::move(clock)) {}

    // Replaces the held image; `image` is one plane of opaque 32-bit pixels, blue first.
    void publish(std::shared_ptr<const platform::PixelBuffer> image, std::int64_t frameIndex,
                 std::uint64_t publishedAtNs);
    // Holds no image any more.
    void clear();

    QImage copyPixelBuffer() override;
    Pulls pulls() const;

private:
    const std::shared_ptr<const platform::MonotonicClock> clock_;
    mutable std::mutex lock_;
    std::shared_ptr<const platform::PixelBuffer> pixelBuffer_;
    std::int64_t publishedFrameIndex_ = -1;
    std::uint64_t publishedAtNs_ = 0;
    Pulls pulls_;
};

}  // namespace lumaris::program
