#pragma once

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace lumaris::testing {

// 20 ms Opus packets of a stereo sine tone at 48 kHz, as a GameStream host sends them.
class OpusTone {
public:
    static constexpr int kSampleRate = 48'000;
    static constexpr int kChannels = 2;
    static constexpr int kFrames = 960;

    explicit OpusTone(double frequency = 440.0, double amplitude = 0.5) : frequency_(frequency), amplitude_(amplitude) {
        int status = OPUS_OK;
        encoder_ = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &status);
        if (encoder_ != nullptr) opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(192'000));
    }
    ~OpusTone() { opus_encoder_destroy(encoder_); }
    OpusTone(const OpusTone&) = delete;
    OpusTone& operator=(const OpusTone&) = delete;

    // The next packet of the tone; empty when the encoder failed.
    std::vector<std::uint8_t> next() {
        std::vector<float> pcm(kFrames * kChannels);
        for (int frame = 0; frame < kFrames; ++frame, ++position_) {
            const auto value = static_cast<float>(
                amplitude_ * std::sin(2 * std::numbers::pi * frequency_ * double(position_) / kSampleRate));
            pcm[frame * kChannels] = value;
            pcm[frame * kChannels + 1] = value;
        }
        std::vector<std::uint8_t> packet(4000);
        const int length = encoder_ == nullptr
                               ? -1
                               : opus_encode_float(encoder_, pcm.data(), kFrames, packet.data(), int(packet.size()));
        packet.resize(length > 0 ? std::size_t(length) : 0);
        return packet;
    }

    // The next packet, padded with the format's own padding to `size` bytes; empty when it cannot be.
    std::vector<std::uint8_t> padded(std::size_t size) {
        auto packet = next();
        const auto length = static_cast<opus_int32>(packet.size());
        packet.resize(size);
        if (length == 0 || opus_packet_pad(packet.data(), length, static_cast<opus_int32>(size)) != OPUS_OK) return {};
        return packet;
    }

    std::vector<std::vector<std::uint8_t>> packets(int count) {
        std::vector<std::vector<std::uint8_t>> made;
        for (int index = 0; index < count; ++index) made.push_back(next());
        return made;
    }

private:
    OpusEncoder* encoder_ = nullptr;
    double frequency_;
    double amplitude_;
    std::int64_t position_ = 0;
};

}  // namespace lumaris::testing
