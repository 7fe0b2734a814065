/*
 * Feeds media sources from one background thread per pump. Each loop pushes a piece, moves its
 * deadline on by a fixed step and sleeps until then, so time spent producing does not add up to
 * drift. The destructors set the stop flag and join, which can take until the current sleep ends.
 */
#include "media_pumps.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace lumaris::webrtc::testing {

// The thread is the last member declared, so the source and the flags exist before run reads them.
FramePump::FramePump(std::shared_ptr<VideoTrackSource> source, int width, int height, int fps, Picture picture)
    : source_(std::move(source)), thread_([=, this] { run(width, height, fps, picture); }) {}

FramePump::~FramePump() {
    stop_ = true;
    thread_.join();
}

void FramePump::run(int width, int height, int fps, Picture picture) {
    using Clock = std::chrono::steady_clock;
    // For 30 fps this is 33,333,333 ns. The rate must be above zero, as it is the divisor.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = Clock::now();
    // An xorshift generator stays at zero once it is zero, so the seed must not be. It carries
    // over from frame to frame, which keeps the pictures different.
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (int index = 0; !stop_; ++index) {
        auto frame = I420Buffer::create(width, height);
        for (const auto plane : {I420Buffer::Plane::Y, I420Buffer::Plane::U, I420Buffer::Plane::V}) {
            auto bytes = frame->plane(plane);
            if (picture == Picture::Noise) {
                // Fills whole groups of 8 bytes; a plane of 20 bytes gets 16, and its last 4 are
                // left as they were created.
                for (std::size_t offset = 0; offset + sizeof(seed) <= bytes.size(); offset += sizeof(seed)) {
                    seed ^= seed << 13;
                    seed ^= seed >> 7;
                    seed ^= seed << 17;
                    std::memcpy(bytes.data() + offset, &seed, sizeof(seed));
                }
                continue;
            }
            const int stride = frame->stride(plane);
            for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
                const auto column = static_cast<int>(offset % stride);
                const auto row = static_cast<int>(offset / stride);
                // Column 10, row 5 of frame 60 gives 10 + 5 + 240 = 255; one frame later 259 wraps
                // to 3.
                bytes[offset] = static_cast<std::byte>((column + row + index * 4) & 0xff);
            }
        }
        source_->pushFrame(std::move(*frame));
        ++pushed_;
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

TonePump::TonePump(std::shared_ptr<AudioTrackSource> source)
    : source_(std::move(source)), thread_([this] {
          constexpr int kFramesPerPiece = AudioTrackSource::kSampleRate / 100;
          std::vector<std::int16_t> piece(kFramesPerPiece * AudioTrackSource::kChannels);
          auto next = std::chrono::steady_clock::now();
          // The frame count runs on across pieces, so the sine continues without a jump at their
          // borders.
          for (std::int64_t frame = 0; !stop_;) {
              for (int index = 0; index < kFramesPerPiece; ++index, ++frame) {
                  const double phase =
                      2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame) / AudioTrackSource::kSampleRate;
                  const auto sample = static_cast<std::int16_t>(8000.0 * std::sin(phase));
                  // Samples are interleaved, left and right alike; the indexing assumes two
                  // channels.
                  piece[index * 2] = sample;
                  piece[index * 2 + 1] = sample;
              }
              source_->pushSamples(piece);
              next += std::chrono::milliseconds(10);
              std::this_thread::sleep_until(next);
          }
      }) {}

TonePump::~TonePump() {
    stop_ = true;
    thread_.join();
}

}  // namespace lumaris::webrtc::testing
