/*
 * Pins the wire format of video and audio media datagrams: header encoding, nonce construction,
 * clock conversion and AES-GCM sealing. Headers are little-endian while the nonce fields are
 * big-endian, so the expected bytes are spelled out by hand. The sealing tests build a datagram,
 * open it again, then change one input at a time and expect an authentication error wherever that
 * input is covered.
 */
#include "gamestream/media_datagram.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumaris::service {
namespace {

// The ten bytes after the sixth are all 0xff, so any of them leaking into a nonce would stand out
// in the expected arrays.
const std::array<std::uint8_t, 16> kIv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const std::array<std::uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const CryptoError kAuthenticationFailed = CryptoError::of(CryptoError::Kind::AuthenticationFailed);

using Bytes = std::vector<std::uint8_t>;

TEST(MediaDatagram, VideoHeaderIsLittleEndianInItsFixedLayout) {
    // Multi-byte fields hold a different value in each byte so that a swapped order shows:
    // shard_field 0x0201 must come out as 01 02, and packet_count 0x0d0c as 0c 0d.
    const VideoPacketHeader header{.flags = 0x0d,
                                   .frame_type = kKeyframeType,
                                   .shard_field = 0x0201,
                                   .frame_index = 0x07060504,
                                   .timestamp = 0x0b0a0908,
                                   .packet_count = 0x0d0c,
                                   .data_shards = 0x73,
                                   .parity_shards = 0x3a};
    const auto bytes = header.encode();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
              (Bytes{0x0d, 0x01, 0x01, 0x02, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x73, 0x3a}));
    EXPECT_EQ(VideoPacketHeader::decode(bytes), header);
}

TEST(MediaDatagram, AudioHeaderCarriesItsConstantTail) {
    const AudioPacketHeader header{.sequence = 0xfffe, .timestamp = 0x04030201};
    const auto bytes = header.encode();
    // The last two bytes, 0x13 and 0x00, come from neither field set above.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0xfe, 0xff, 0x01, 0x02, 0x03, 0x04, 0x13, 0x00}));
    EXPECT_EQ(AudioPacketHeader::decode(bytes), header);
}

TEST(MediaDatagram, NoncesTakeSixIvBytesThenBigEndianFields) {
    const auto video = video_nonce(kIv, 0x01020304, 0x0506);
    // Six IV bytes, four from the 32-bit value and two from the 16-bit one fill the 12-byte nonce.
    EXPECT_EQ(Bytes(video.begin(), video.end()), (Bytes{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 1, 2, 3, 4, 5, 6}));
    const auto audio = audio_nonce(kIv, 0x11121314, 0x1516);
    EXPECT_EQ(Bytes(audio.begin(), audio.end()),
              (Bytes{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}));
}

TEST(MediaDatagram, TimestampsScaleDownAndWrapAt32Bits) {
    struct Case {
        std::uint64_t microseconds;
        std::uint32_t video;
        std::uint32_t audio;
    };
    // Video ticks are microseconds × 90 / 1000 and audio ticks × 48 / 1000, floored and then cut
    // to 32 bits. For 20'000 that gives 1'800 and 960. At 47'721'858'844 video is
    // 4'294'967'295.96, the last value before the wrap; one microsecond later it passes 2^32 and
    // becomes 0.
    const Case cases[] = {
        {0, 0, 0},
        {20'000, 1'800, 960},
        {11, 0, 0},  // floors
        {47'721'858'844, 4'294'967'295u, 2'290'649'224u},
        {47'721'858'845, 0, 2'290'649'224u},  // 2^32 × 1000 / 90, rounded up
        {89'478'485'334, 3'758'096'384u, 0},  // 2^32 × 1000 / 48, rounded up
    };
    for (const Case& c : cases) {
        EXPECT_EQ(video_timestamp(c.microseconds), c.video) << c.microseconds;
        EXPECT_EQ(audio_timestamp(c.microseconds), c.audio) << c.microseconds;
    }
}

TEST(MediaDatagram, SealedVideoOpensAndAnyAlteredHeaderByteFails) {
    const AesGcm cipher(kKey);
    const VideoPacketHeader header{.flags = 0x05,
                                   .frame_type = kOtherFrameType,
                                   .shard_field = 3,
                                   .frame_index = 77,
                                   .timestamp = 1234,
                                   .packet_count = 9,
                                   .data_shards = 7};
    const Bytes shard(kShardSize, 0x5c);
    Bytes datagram;
    ASSERT_TRUE(seal_video_datagram(cipher, kIv, header, shard, datagram).has_value());
    ASSERT_EQ(datagram.size(), kMaxVideoDatagram);
    const auto header_bytes = header.encode();
    // The header travels unencrypted at the front; the loop further down shows that the tag check
    // still covers it.
    EXPECT_TRUE(std::equal(header_bytes.begin(), header_bytes.end(), datagram.begin()));

    const auto opened = open_video_datagram(cipher, kIv, datagram);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->header, header);
    EXPECT_EQ(opened->payload, shard);

    // One flipped bit in any header byte must give the authentication error, even in the frame
    // type, so an altered header is not reported as some other kind of failure.
    for (std::size_t i = 0; i < kVideoHeaderSize; ++i) {
        auto altered = datagram;
        altered[i] ^= 0x10;
        EXPECT_EQ(open_video_datagram(cipher, kIv, altered), std::unexpected(kAuthenticationFailed)) << i;
    }
    // Index 5 is the last IV byte that enters the nonce, so changing it yields another nonce and
    // the tag no longer matches.
    auto other_iv = kIv;
    other_iv[5] ^= 1;
    EXPECT_EQ(open_video_datagram(cipher, other_iv, datagram), std::unexpected(kAuthenticationFailed));
    // Bytes of the IV beyond the sixth take no part.
    other_iv = kIv;
    other_iv[6] ^= 1;
    EXPECT_TRUE(open_video_datagram(cipher, other_iv, datagram).has_value());
    // Fifteen bytes after the header cannot hold the 16-byte tag, and such short input gets the
    // same error as a wrong tag.
    EXPECT_EQ(open_video_datagram(cipher, kIv, std::span(datagram).first(kVideoHeaderSize + 15)),
              std::unexpected(kAuthenticationFailed));
}

TEST(MediaDatagram, SealedAudioOpensAndAnyAlteredHeaderByteFails) {
    const AesGcm cipher(kKey);
    const AudioPacketHeader header{.sequence = 65535, .timestamp = 960};
    const Bytes opus = {0xfc, 0xff, 0xfe};
    Bytes datagram;
    ASSERT_TRUE(seal_audio_datagram(cipher, kIv, header, opus, datagram).has_value());
    // Sealing adds a 16-byte tag and no padding, so three payload bytes stay three.
    ASSERT_EQ(datagram.size(), kAudioHeaderSize + opus.size() + 16);

    const auto opened = open_audio_datagram(cipher, kIv, datagram);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->header, header);
    EXPECT_EQ(opened->payload, opus);
    // This also reaches the constant tail, which is therefore authenticated although the header
    // above sets no value for it.
    for (std::size_t i = 0; i < kAudioHeaderSize; ++i) {
        auto altered = datagram;
        altered[i] ^= 0x01;
        EXPECT_EQ(open_audio_datagram(cipher, kIv, altered), std::unexpected(kAuthenticationFailed)) << i;
    }
    EXPECT_EQ(open_audio_datagram(cipher, kIv, std::span(datagram).first(kAudioHeaderSize + 15)),
              std::unexpected(kAuthenticationFailed));
}

}  // namespace
}  // namespace lumaris::service
