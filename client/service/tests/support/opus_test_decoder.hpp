#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace lumaris::service::testing_support {

// What a viewer plays: Opus packets decoded at 48 kHz stereo.
class OpusTestDecoder {
public:
    OpusTestDecoder() {
        int error = OPUS_OK;
        decoder_.reset(opus_decoder_create(48'000, 2, &error));
        if (error != OPUS_OK) throw std::runtime_error(opus_strerror(error));
    }

    // Samples per channel decoded (a libopus error code when negative); the interleaved PCM
    // is appended to `pcm` when given.
    int decode(std::span<const std::uint8_t> packet, std::vector<std::int16_t>* pcm = nullptr) {
        std::vector<opus_int16> buffer(kMaxFrames * 2);
        const int frames = opus_decode(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                       buffer.data(), kMaxFrames, 0);
        if (pcm && frames > 0) pcm->insert(pcm->end(), buffer.begin(), buffer.begin() + 2 * frames);
        return frames;
    }

private:
    static constexpr int kMaxFrames = 5760;  // 120 ms
    struct Deleter {
        void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
    };
    std::unique_ptr<OpusDecoder, Deleter> decoder_;
};

}  // namespace lumaris::service::testing_support
