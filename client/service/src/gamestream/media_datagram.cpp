/*
 * Seals and opens video and audio datagrams, laid out as a readable header, the ciphertext and the
 * tag. To seal, the header is encoded, a nonce is made from the session IV and two header fields,
 * and the header is authenticated along with the payload. Opening runs the other way: check the
 * length, decode the header, rebuild the nonce from it and decrypt. Both directions share the
 * nonce functions, so the nonce itself is never sent. No state is kept here; the cipher and IV
 * come from the caller.
 */
#include "gamestream/media_datagram.hpp"

#include <algorithm>
#include <tuple>

namespace lumaris::service {

namespace {

constexpr std::uint8_t kAudioMarker = 0x13;
// With the 4-byte word and the 2-byte half word this fills the nonce: 6 + 4 + 2 = 12 bytes.
constexpr std::size_t kIvBytesInNonce = 6;

// Header fields go out low byte first: 0x1234 becomes 34 12. The big-endian pair below serves the
// nonce.
void put_le16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}
void put_le32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_be16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}
void put_be32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}
std::uint16_t get_le16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}
std::uint32_t get_le32(const std::uint8_t* in) {
    // Each byte is widened before the shift; a plain byte would be promoted to signed int, where a
    // high bit shifted by 24 lands in the sign.
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

// For word 5 and half word 0x0102 the last six bytes are 00 00 00 05 01 02. GCM requires that a
// nonce is not reused under one key, so the pair must not repeat for the same key and IV, and that
// includes a video pair matching an audio pair.
AesGcm::Nonce media_nonce(SessionIv iv, std::uint32_t word, std::uint16_t half_word) {
    AesGcm::Nonce nonce{};
    std::copy_n(iv.begin(), kIvBytesInNonce, nonce.begin());
    put_be32(nonce.data() + 6, word);
    put_be16(nonce.data() + 10, half_word);
    return nonce;
}

// Exact for every 64-bit capture time: the product is taken in 128 bits.
std::uint32_t scaled_timestamp(std::uint64_t timestamp_us, unsigned ticks_per_ms) {
    const unsigned __int128 ticks = static_cast<unsigned __int128>(timestamp_us) * ticks_per_ms / 1000;
    // Keeps the low 32 bits, so the timestamp wraps: after about 13 hours at 90 ticks per
    // millisecond and about 25 hours at 48.
    return static_cast<std::uint32_t>(ticks);
}

// Shared by video and audio; the header size is deduced from the encoded array. The caller's
// vector is resized, so one passed in again can reuse its memory.
template <std::size_t HeaderSize>
std::expected<void, CryptoError> seal(const AesGcm& cipher, const AesGcm::Nonce& nonce,
                                      const std::array<std::uint8_t, HeaderSize>& header,
                                      std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& datagram) {
    // A 1000-byte payload behind a 16-byte header takes 16 + 1000 + 16 = 1032 bytes.
    datagram.resize(HeaderSize + payload.size() + AesGcm::kTagSize);
    std::copy(header.begin(), header.end(), datagram.begin());
    // The header is passed as associated data: it stays readable, but changing it makes the tag
    // fail. After an error `datagram` keeps its new size and the header, so it must not be sent.
    auto sealed = cipher.encrypt_into(nonce, payload, header, std::span(datagram).subspan(HeaderSize));
    if (!sealed) return std::unexpected(sealed.error());
    return {};
}

// Splits off the header, rebuilds the nonce from its fields and opens the rest with the
// header as associated data.
template <typename Opened, typename NonceOf>
std::expected<Opened, CryptoError> open(const AesGcm& cipher, std::span<const std::uint8_t> datagram,
                                        NonceOf nonce_of) {
    using Header = decltype(Opened::header);
    // Taken from the return type of `encode`, which is not called here, so the size follows the
    // header type.
    constexpr std::size_t kHeaderSize = std::tuple_size_v<decltype(Header{}.encode())>;
    // Must come before the fixed-size `first`, which needs that many bytes. Exactly header plus
    // tag is accepted and gives an empty payload. A short datagram gets the same error kind as a
    // failed tag.
    if (datagram.size() < kHeaderSize + AesGcm::kTagSize) {
        return std::unexpected(CryptoError::of(CryptoError::Kind::AuthenticationFailed));
    }
    // These fields are unverified until `decrypt` succeeds. Until then they serve only to rebuild
    // the nonce, and they are returned only afterwards.
    const auto header = Header::decode(datagram.first<kHeaderSize>());
    auto payload = cipher.decrypt(nonce_of(header), datagram.subspan(kHeaderSize), datagram.first(kHeaderSize));
    if (!payload) return std::unexpected(payload.error());
    return Opened{header, std::move(*payload)};
}

}  // namespace

// Offsets and byte order here have to match `decode` exactly, since the receiver derives the nonce
// from the decoded fields.
std::array<std::uint8_t, kVideoHeaderSize> VideoPacketHeader::encode() const {
    std::array<std::uint8_t, kVideoHeaderSize> bytes{};
    bytes[0] = flags;
    bytes[1] = frame_type;
    put_le16(&bytes[2], shard_field);
    put_le32(&bytes[4], frame_index);
    put_le32(&bytes[8], timestamp);
    put_le16(&bytes[12], packet_count);
    bytes[14] = data_shards;
    bytes[15] = parity_shards;
    return bytes;
}

VideoPacketHeader VideoPacketHeader::decode(std::span<const std::uint8_t, kVideoHeaderSize> bytes) {
    return {.flags = bytes[0],
            .frame_type = bytes[1],
            .shard_field = get_le16(&bytes[2]),
            .frame_index = get_le32(&bytes[4]),
            .timestamp = get_le32(&bytes[8]),
            .packet_count = get_le16(&bytes[12]),
            .data_shards = bytes[14],
            .parity_shards = bytes[15]};
}

std::array<std::uint8_t, kAudioHeaderSize> AudioPacketHeader::encode() const {
    std::array<std::uint8_t, kAudioHeaderSize> bytes{};
    put_le16(&bytes[0], sequence);
    put_le32(&bytes[2], timestamp);
    bytes[6] = kAudioMarker;
    bytes[7] = 0x00;
    return bytes;
}

AudioPacketHeader AudioPacketHeader::decode(std::span<const std::uint8_t, kAudioHeaderSize> bytes) {
    // Bytes 6 and 7 are not looked at here, but `open` authenticates the raw header, so a change
    // to them still fails the tag.
    return {.sequence = get_le16(&bytes[0]), .timestamp = get_le32(&bytes[2])};
}

// Datagrams of one frame share `frame_index`, so `shard_field` has to differ between them.
AesGcm::Nonce video_nonce(SessionIv iv, std::uint32_t frame_index, std::uint16_t shard_field) {
    return media_nonce(iv, frame_index, shard_field);
}

// The 16-bit sequence comes round again after 65536 packets; by then the timestamp has to differ
// to keep the nonce new.
AesGcm::Nonce audio_nonce(SessionIv iv, std::uint32_t timestamp, std::uint16_t sequence) {
    return media_nonce(iv, timestamp, sequence);
}

std::uint32_t video_timestamp(std::uint64_t timestamp_us) {
    // 90 ticks per millisecond: 1000000 µs give 90000. Fractions of a tick are cut off.
    return scaled_timestamp(timestamp_us, 90);
}
std::uint32_t audio_timestamp(std::uint64_t timestamp_us) {
    // 48 ticks per millisecond: 20000 µs give 960.
    return scaled_timestamp(timestamp_us, 48);
}

std::expected<void, CryptoError> seal_video_datagram(const AesGcm& cipher, SessionIv iv,
                                                     const VideoPacketHeader& header,
                                                     std::span<const std::uint8_t> shard,
                                                     std::vector<std::uint8_t>& datagram) {
    // Nonce and encoded bytes come from the same `header`, which lets the receiver rebuild the
    // nonce from what it reads.
    return seal(cipher, video_nonce(iv, header.frame_index, header.shard_field), header.encode(), shard, datagram);
}

std::expected<void, CryptoError> seal_audio_datagram(const AesGcm& cipher, SessionIv iv,
                                                     const AudioPacketHeader& header,
                                                     std::span<const std::uint8_t> opus_packet,
                                                     std::vector<std::uint8_t>& datagram) {
    return seal(cipher, audio_nonce(iv, header.timestamp, header.sequence), header.encode(), opus_packet, datagram);
}

std::expected<OpenedVideoDatagram, CryptoError> open_video_datagram(const AesGcm& cipher, SessionIv iv,
                                                                    std::span<const std::uint8_t> datagram) {
    // The lambda tells the shared `open` which header fields make the nonce; they must be the ones
    // used in `seal_video_datagram`.
    return open<OpenedVideoDatagram>(cipher, datagram, [iv](const VideoPacketHeader& header) {
        return video_nonce(iv, header.frame_index, header.shard_field);
    });
}

std::expected<OpenedAudioDatagram, CryptoError> open_audio_datagram(const AesGcm& cipher, SessionIv iv,
                                                                    std::span<const std::uint8_t> datagram) {
    // Same path as video, but with timestamp and sequence, in the order `seal_audio_datagram`
    // uses.
    return open<OpenedAudioDatagram>(cipher, datagram, [iv](const AudioPacketHeader& header) {
        return audio_nonce(iv, header.timestamp, header.sequence);
    });
}

}  // namespace lumaris::service
