#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "pcm_buffer.hpp"

struct OpusDecoder;

namespace lumaris::platform {

// Decodes Opus packets one at a time into interleaved float PCM, on libopus; the stand-in for the
// system's Opus converter. Not thread-safe: one caller at a time.
class OpusPacketDecoder {
public:
    // Made from an Ogg Opus identification header (RFC 7845, channel mapping family 0): the
    // decoder runs at its input sample rate with its channel count. Fails with why it cannot.
    static std::expected<std::unique_ptr<OpusPacketDecoder>, std::string> make(
        std::span<const std::uint8_t> identification_header);

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint32_t channels() const { return channels_; }

    // At most `frame_capacity` frames of one packet; a buffer of 0 frames when the packet gave
    // none. Fails with libopus's description of the error.
    std::expected<PcmBuffer, std::string> decode(std::span<const std::uint8_t> packet, std::uint32_t frame_capacity);

private:
    struct Free {
        void operator()(OpusDecoder* decoder) const;
    };

    OpusPacketDecoder(std::unique_ptr<OpusDecoder, Free> decoder, std::uint32_t sample_rate, std::uint32_t channels)
        : decoder_(std::move(decoder)), sample_rate_(sample_rate), channels_(channels) {}

    std::unique_ptr<OpusDecoder, Free> decoder_;
    std::uint32_t sample_rate_;
    std::uint32_t channels_;
};

// The 19-byte identification header for one stream of `channels` at `sample_rate`: no pre-skip,
// no gain, mapping family 0.
std::vector<std::uint8_t> opus_identification_header(std::uint32_t sample_rate, std::uint8_t channels);

}  // namespace lumaris::platform
