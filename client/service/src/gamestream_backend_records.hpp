#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gamestream_backend_error.hpp"
#include "gamestream_session_id.hpp"

// The records that cross the GameStream backend interface.
namespace lumaris::service {

// What a capture must produce.
struct GameStreamCaptureDemand {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;
    GsVideoCodec codec = GsVideoCodec::H264;
    bool capture_cursor = false;

    friend bool operator==(const GameStreamCaptureDemand&, const GameStreamCaptureDemand&) = default;
};

struct GameStreamCapabilities {
    std::vector<GsVideoCodec> codecs;
    // The encoders of those codecs by name, as the viewer is told ("libx264/libx265").
    std::string encoder_name;
    bool system_audio = false;
    bool quality_control_v3 = false;  // the viewer may be offered quality control of version 3
};

struct GameStreamDisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    bool current = false;

    friend bool operator==(const GameStreamDisplayMode&, const GameStreamDisplayMode&) = default;
};

// The display a session captures, with the size the caller expects it to have now.
struct GameStreamDisplayChoice {
    std::uint32_t display_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An immutable byte buffer shared without copying; its owner is released with the last holder.
class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
    static SharedBytes adopt(std::vector<std::uint8_t> bytes);

    std::span<const std::uint8_t> span() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> bytes_;
};

// One encoded access unit.
struct GameStreamVideoFrame {
    SharedBytes data;
    std::uint64_t timestamp_us = 0;
    std::optional<std::uint64_t> recovery_epoch;  // the keyframe request this frame answers (never 0)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t encode_duration = 0;
    bool is_h265 = false;
    bool is_keyframe = false;

    // Dimensions within 7680 x 4320, and a recovery epoch only on a keyframe. A refused frame
    // is released before the error is returned.
    static std::expected<GameStreamVideoFrame, GameStreamBackendError> validate(GameStreamVideoFrame frame);
};

// One block of system sound: interleaved signed 16-bit PCM, 48 kHz stereo from the backend.
struct GameStreamAudioFrame {
    std::vector<std::int16_t> samples;
    std::uint32_t sample_rate = 48'000;
    std::uint16_t channels = 2;
    std::uint64_t timestamp_us = 0;
};

}  // namespace lumaris::service
