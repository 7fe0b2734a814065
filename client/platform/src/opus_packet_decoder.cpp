/*
 * Turns a 19-byte identification header into a libopus decoder, and each packet into float PCM cut
 * to the frames it really held. make() checks the header before it reads any field and hands
 * libopus's own error text back when creation fails. decode() works on one decoder whose state
 * carries over between packets, so the packets of a stream must come in order.
 */
#include "opus_packet_decoder.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <climits>

namespace lumaris::platform {
namespace {

constexpr std::size_t kHeaderSize = 19;
constexpr std::uint8_t kMagic[] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};

std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    // Goes from the last byte to the first, so the bytes 80 BB 00 00 give 0xBB80, which is 48000.
    for (std::size_t index = bytes.size(); index > 0; --index) value = value << 8 | bytes[index - 1];
    return value;
}

}  // namespace

void OpusPacketDecoder::Free::operator()(OpusDecoder* decoder) const {
    opus_decoder_destroy(decoder);
}

std::vector<std::uint8_t> opus_identification_header(std::uint32_t sample_rate, std::uint8_t channels) {
    std::vector<std::uint8_t> header(std::begin(kMagic), std::end(kMagic));
    header.push_back(1);
    header.push_back(channels);
    header.insert(header.end(), {0, 0});
    for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<std::uint8_t>(sample_rate >> shift));
    // Two bytes of gain, then the mapping family at offset 18, which make() requires to be 0.
    header.insert(header.end(), {0, 0, 0});
    return header;
}

std::expected<std::unique_ptr<OpusPacketDecoder>, std::string> OpusPacketDecoder::make(
    std::span<const std::uint8_t> header) {
    // The length test comes first, because the later tests and reads go as far as byte 18.
    if (header.size() < kHeaderSize || !std::equal(std::begin(kMagic), std::end(kMagic), header.begin()) ||
        header[8] != 1) {
        return std::unexpected("not an Opus identification header");
    }
    const std::uint8_t channels = header[9];
    const std::uint32_t sample_rate = little_endian(header.subspan(12, 4));
    if (header[18] != 0 || channels < 1 || channels > 2) {
        return std::unexpected("only one Opus stream of one or two channels is supported");
    }
    int status = OPUS_OK;
    // libopus takes a signed rate, so a larger value is capped rather than turned negative;
    // libopus then rejects it as unsupported.
    std::unique_ptr<OpusDecoder, Free> decoder(
        opus_decoder_create(static_cast<opus_int32>(std::min<std::uint32_t>(sample_rate, INT_MAX)), channels, &status));
    if (status != OPUS_OK || decoder == nullptr) return std::unexpected(std::string(opus_strerror(status)));
    return std::unique_ptr<OpusPacketDecoder>(new OpusPacketDecoder(std::move(decoder), sample_rate, channels));
}

std::expected<PcmBuffer, std::string> OpusPacketDecoder::decode(std::span<const std::uint8_t> packet,
                                                                std::uint32_t frame_capacity) {
    PcmBuffer pcm{.sample_rate = sample_rate_, .channels = channels_};
    // Room for the largest result allowed, trimmed below: 960 stereo frames out of a capacity of
    // 5760 shrink 11520 samples to 1920.
    pcm.samples.resize(std::size_t{frame_capacity} * channels_);
    const int frames = opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                         pcm.samples.data(), static_cast<int>(frame_capacity), 0);
    if (frames < 0) return std::unexpected(std::string(opus_strerror(frames)));
    pcm.frame_count = static_cast<std::uint32_t>(frames);
    pcm.samples.resize(std::size_t{pcm.frame_count} * channels_);
    return pcm;
}

}  // namespace lumaris::platform
