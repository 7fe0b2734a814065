#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gamestream/stream_output.hpp"

struct OpusEncoder;

// Opus encoding of a session's system sound: 48 kHz stereo PCM in blocks of any length,
// cut into 20 ms frames on one continuous timeline.
namespace lumaris::service {

class GameStreamAudioError {
public:
    enum class Kind { EmptyPcm, SampleRate, ChannelCount, PartialFrames, OpusEncoder };

    static GameStreamAudioError empty_pcm();
    static GameStreamAudioError sample_rate(std::uint32_t rate);
    static GameStreamAudioError channel_count(std::uint16_t channels);
    static GameStreamAudioError partial_frames(std::size_t samples, std::uint16_t channels);
    static GameStreamAudioError opus_encoder(std::string detail);

    Kind kind() const { return kind_; }
    std::string message() const;

    friend bool operator==(const GameStreamAudioError&, const GameStreamAudioError&) = default;

private:
    explicit GameStreamAudioError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::uint64_t first_ = 0;
    std::uint64_t second_ = 0;
    std::string detail_;
};

// Accumulates PCM and encodes every complete 20 ms frame (960 samples per channel) with Opus
// at 192 kbit/s. A packet's time is that of its first sample: the first block's time, then
// 20 ms further per packet. A block that starts more than 5 ms away from where the previous
// one ended drops the queued samples and restarts the timeline at its own time.
class GameStreamOpusStage {
public:
    static constexpr std::uint32_t kSampleRate = 48'000;
    static constexpr std::uint16_t kChannels = 2;
    static constexpr std::size_t kFrameSamples = 1920;  // both channels
    static constexpr std::uint64_t kFrameDurationUs = 20'000;
    static constexpr std::uint64_t kMaxTimelineGapUs = 5'000;

    static std::expected<GameStreamOpusStage, GameStreamAudioError> create();

    GameStreamOpusStage(GameStreamOpusStage&&) noexcept;
    GameStreamOpusStage& operator=(GameStreamOpusStage&&) noexcept;
    ~GameStreamOpusStage();

    // The packets this block completes. A malformed block or an encoder failure resets the
    // timeline; packets encoded before an encoder failure are dropped with it.
    std::expected<std::vector<StreamAudio>, GameStreamAudioError> encode_block(std::span<const std::int16_t> samples,
                                                                               std::uint64_t timestamp_us,
                                                                               std::uint32_t sample_rate,
                                                                               std::uint16_t channels);
    // Drops the queued samples and both times.
    void reset();

    std::size_t queued_samples() const { return queue_.size(); }

private:
    struct EncoderDeleter {
        void operator()(OpusEncoder* encoder) const;
    };

    explicit GameStreamOpusStage(std::unique_ptr<OpusEncoder, EncoderDeleter> encoder);

    std::optional<std::uint64_t> next_packet_time_;
    std::optional<std::uint64_t> expected_callback_time_;
    std::vector<std::int16_t> queue_;
    std::array<std::int16_t, kFrameSamples> frame_{};
    std::array<std::uint8_t, 4000> packet_{};
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
};

}  // namespace lumaris::service
