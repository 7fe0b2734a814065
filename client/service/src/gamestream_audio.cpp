/*
 * Collects interleaved stereo PCM and turns each full 20 ms into one timed Opus packet. create
 * builds the encoder; encode_block checks a block, places it on the timeline, queues it and drains
 * whole frames, leaving the remainder for the next call. The queue and the two times belong
 * together, so refused blocks and encoder failures clear them all through reset. The stage holds
 * no lock, so calls on one object must not overlap.
 */
#include "gamestream_audio.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <algorithm>
#include <limits>

namespace lumaris::service {

namespace {

// Keep the type opus_int32: opus_encoder_ctl is variadic and reads the bitrate as exactly that.
constexpr opus_int32 kBitrate = 192'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // max - b cannot wrap, whereas a + b could already have wrapped before it was tested.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

// The factories set only the fields that message reads for their kind. The others keep their
// defaults, so the defaulted operator== is decided by the kind and its own values.
GameStreamAudioError GameStreamAudioError::empty_pcm() {
    return GameStreamAudioError(Kind::EmptyPcm);
}

GameStreamAudioError GameStreamAudioError::sample_rate(std::uint32_t rate) {
    GameStreamAudioError error(Kind::SampleRate);
    error.first_ = rate;
    return error;
}

GameStreamAudioError GameStreamAudioError::channel_count(std::uint16_t channels) {
    GameStreamAudioError error(Kind::ChannelCount);
    error.first_ = channels;
    return error;
}

GameStreamAudioError GameStreamAudioError::partial_frames(std::size_t samples, std::uint16_t channels) {
    GameStreamAudioError error(Kind::PartialFrames);
    error.first_ = samples;
    error.second_ = channels;
    return error;
}

GameStreamAudioError GameStreamAudioError::opus_encoder(std::string detail) {
    GameStreamAudioError error(Kind::OpusEncoder);
    error.detail_ = std::move(detail);
    return error;
}

std::string GameStreamAudioError::message() const {
    switch (kind_) {
        case Kind::EmptyPcm:
            return "GameStream PCM frame is empty";
        case Kind::SampleRate:
            return fmt::format("GameStream PCM must be 48 kHz, got {} Hz", first_);
        case Kind::ChannelCount:
            return fmt::format("GameStream PCM must be stereo, got {} channel(s)", first_);
        case Kind::PartialFrames:
            return fmt::format("GameStream PCM has {} sample(s), not whole {}-channel frames", first_, second_);
        case Kind::OpusEncoder:
            return fmt::format("GameStream Opus encoder error: {}", detail_);
    }
    return {};
}

void GameStreamOpusStage::EncoderDeleter::operator()(OpusEncoder* encoder) const {
    opus_encoder_destroy(encoder);
}

std::expected<GameStreamOpusStage, GameStreamAudioError> GameStreamOpusStage::create() {
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
        opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error));
    if (error != OPUS_OK || !encoder) return std::unexpected(GameStreamAudioError::opus_encoder(opus_strerror(error)));
    // A refused bitrate leaves the encoder's default, which still streams.
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE_REQUEST, kBitrate);
    return GameStreamOpusStage(std::move(encoder));
}

GameStreamOpusStage::GameStreamOpusStage(std::unique_ptr<OpusEncoder, EncoderDeleter> encoder)
    : encoder_(std::move(encoder)) {
    // Room for a remainder of at most 1918 samples plus a 20 ms block of 1920 without
    // reallocating.
    queue_.reserve(2 * kFrameSamples);
}

GameStreamOpusStage::GameStreamOpusStage(GameStreamOpusStage&&) noexcept = default;
GameStreamOpusStage& GameStreamOpusStage::operator=(GameStreamOpusStage&&) noexcept = default;
GameStreamOpusStage::~GameStreamOpusStage() = default;

// The encoder's own history is left as it is; only the queue and the timeline start afresh.
void GameStreamOpusStage::reset() {
    queue_.clear();
    next_packet_time_.reset();
    expected_callback_time_.reset();
}

std::expected<std::vector<StreamAudio>, GameStreamAudioError> GameStreamOpusStage::encode_block(
    std::span<const std::int16_t> samples, std::uint64_t timestamp_us, std::uint32_t sample_rate,
    std::uint16_t channels) {
    const auto refuse = [this](GameStreamAudioError error) {
        reset();
        return std::unexpected(std::move(error));
    };
    if (samples.empty()) return refuse(GameStreamAudioError::empty_pcm());
    if (sample_rate != kSampleRate) return refuse(GameStreamAudioError::sample_rate(sample_rate));
    if (channels != kChannels) return refuse(GameStreamAudioError::channel_count(channels));
    if (samples.size() % 2 != 0) return refuse(GameStreamAudioError::partial_frames(samples.size(), channels));

    // 512 samples per channel give 10,666 µs, rounded down. The loss does not add up, because the
    // expected time is rebuilt from each block's own timestamp.
    const std::uint64_t duration_us = samples.size() / 2 * 1'000'000 / kSampleRate;
    // With nothing queued there is no timeline to continue, so the block's own time is taken
    // whatever the gap.
    if (queue_.empty()) {
        next_packet_time_ = timestamp_us;
    } else if (expected_callback_time_ && distance(*expected_callback_time_, timestamp_us) > kMaxTimelineGapUs) {
        // The distance counts in both directions. If 10 ms queued at time 0 lead to an expected
        // 10,000, a block at 14,000 or 15,000 continues the timeline, while one at 16,000 drops
        // the queue and restarts there.
        reset();
        next_packet_time_ = timestamp_us;
    }
    queue_.insert(queue_.end(), samples.begin(), samples.end());
    expected_callback_time_ = saturating_add(timestamp_us, duration_us);

    std::vector<StreamAudio> packets;
    while (queue_.size() >= kFrameSamples) {
        std::copy_n(queue_.begin(), kFrameSamples, frame_.begin());
        // Opus counts the frame size per channel, hence 960 rather than 1920. A result of zero or
        // more is the number of bytes written to packet_.
        const auto encoded = opus_encode(encoder_.get(), frame_.data(), kFrameSamples / kChannels, packet_.data(),
                                         static_cast<opus_int32>(packet_.size()));
        if (encoded < 0) return refuse(GameStreamAudioError::opus_encoder(opus_strerror(encoded)));
        queue_.erase(queue_.begin(), queue_.begin() + kFrameSamples);
        const auto time = next_packet_time_.value_or(timestamp_us);
        packets.push_back({.data = std::vector<std::uint8_t>(packet_.begin(), packet_.begin() + encoded),
                           .timestamp_us = time,
                           .samples_per_channel = kFrameSamples / kChannels});
        // A remainder keeps the 20 ms steps going: 2048 samples at time 0 give a packet at 0 and
        // leave 128, whose packet will be stamped 20,000. An exactly drained queue takes its time
        // from the next block.
        next_packet_time_ = queue_.empty() ? std::nullopt : std::optional(saturating_add(time, kFrameDurationUs));
    }
    return packets;
}

}  // namespace lumaris::service
