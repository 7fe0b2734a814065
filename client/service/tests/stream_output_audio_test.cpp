/*
 * Checks the audio path of StreamOutput by sending packets to a loopback receiver and opening what
 * arrives with the audio key. The fixture shares its socket and peer cell with the output, so a
 * test can change the destination or make the socket refuse a datagram in the middle of a send.
 * The tests cover refusals, sealing and numbering, drops that must not use up a sequence number,
 * and the wrap of the 16-bit sequence, for which a recording socket replaces the loopback one.
 */
#include <gtest/gtest.h>

#include "gamestream/media_datagram.hpp"
#include "gamestream/stream_output.hpp"
#include "media_test_support.hpp"

namespace lumaris::service {
namespace {

using namespace testing_support;

const std::array<std::uint8_t, 16> kVideoKey = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32};
const std::array<std::uint8_t, 16> kAudioKey = {3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33};
const std::array<std::uint8_t, 16> kIv = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class StreamOutputAudio : public ::testing::Test {
protected:
    void SetUp() override {
        StreamOutputConfig config;
        config.video_key = SecretBytes<16>(kVideoKey);
        config.audio_key = SecretBytes<16>(kAudioKey);
        config.iv = SecretBytes<16>(kIv);
        output = std::make_unique<StreamOutput>(std::move(config));
        output->install_audio_cipher(AesGcm(kAudioKey));
        output->install_audio_socket(socket);
        output->install_audio_cell(cell);
        cell->update(viewer.endpoint());
    }

    // The defaults describe 20 ms of sound: 960 samples per channel in 20'000 µs is a rate of
    // 48'000 per second.
    StreamOutput::SendResult send(std::size_t size, std::uint64_t timestamp_us = 20'000) {
        return run(io, output->send_audio_gamestream(
                           {.data = Bytes(size, 0x42), .timestamp_us = timestamp_us, .samples_per_channel = 960}));
    }

    // Draining empties the viewer, so a second call returns just what arrived since the first. A
    // datagram that does not open fails the test and is left out, so its empty result is not
    // dereferenced.
    std::vector<OpenedAudioDatagram> received() {
        std::vector<OpenedAudioDatagram> packets;
        for (const auto& datagram : viewer.drain()) {
            auto opened = open_audio_datagram(cipher, kIv, datagram);
            EXPECT_TRUE(opened.has_value());
            if (opened) packets.push_back(std::move(*opened));
        }
        return packets;
    }

    // Declared first because the viewer and the socket are built on it; it is also destroyed after
    // them.
    asio::io_context io;
    LoopbackReceiver viewer{io};
    std::shared_ptr<LoopbackMediaSocket> socket = std::make_shared<LoopbackMediaSocket>(io);
    std::shared_ptr<TestPeerCell> cell = std::make_shared<TestPeerCell>();
    std::unique_ptr<StreamOutput> output;
    AesGcm cipher{kAudioKey};
};

TEST_F(StreamOutputAudio, RefusalsCarryTheirTexts) {
    // One byte over the limit; the next test sends exactly 1168 and succeeds.
    EXPECT_EQ(send(1169), std::unexpected(std::string("Encoded audio packet is too large: 1169 bytes (maximum 1168)")));
    output->install_audio_socket(nullptr);
    EXPECT_EQ(send(10), std::unexpected(std::string("Audio socket not initialized")));
    // This output has neither a cipher nor a peer cell. Getting the cipher's text shows that a
    // missing cipher is reported before a missing peer could turn the packet into a quiet drop.
    output = std::make_unique<StreamOutput>(StreamOutputConfig{});
    output->install_audio_socket(socket);
    EXPECT_EQ(send(10), std::unexpected(std::string("Audio cipher not initialized")));
    EXPECT_TRUE(viewer.drain().empty());
}

TEST_F(StreamOutputAudio, PacketsAreSealedWithTheAudioKeyAndNumberedFromZero) {
    ASSERT_TRUE(send(1168, 20'000).has_value());
    ASSERT_TRUE(send(3, 40'000).has_value());
    const auto datagrams = viewer.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    // Header and seal add 24 bytes to the largest payload: 1168 + 24 = 1192.
    EXPECT_EQ(datagrams[0].size(), 1192u);
    // The same datagram must not open with the video key, which rules out the two keys being
    // swapped.
    EXPECT_FALSE(open_audio_datagram(AesGcm(kVideoKey), kIv, datagrams[0]).has_value());

    const auto first = open_audio_datagram(cipher, kIv, datagrams[0]);
    const auto second = open_audio_datagram(cipher, kIv, datagrams[1]);
    ASSERT_TRUE(first && second);
    // The header counts samples, not microseconds: 20'000 µs at 48 samples per millisecond is 960,
    // and 40'000 µs is 1920.
    EXPECT_EQ(first->header, (AudioPacketHeader{.sequence = 0, .timestamp = 960}));
    EXPECT_EQ(second->header, (AudioPacketHeader{.sequence = 1, .timestamp = 1920}));
    EXPECT_EQ(first->payload, Bytes(1168, 0x42));
}

TEST_F(StreamOutputAudio, DroppedPacketsDoNotUseUpSequenceNumbers) {
    ASSERT_TRUE(send(10).has_value());
    // With no peer the send still reports success, yet nothing goes out and number 1 stays free.
    cell->update(std::nullopt);
    ASSERT_TRUE(send(10).has_value());
    cell->update(viewer.endpoint());

    // The destination changes while the packet waits for a full socket: it is abandoned.
    socket->intercept =
        [&](std::span<const std::uint8_t>) -> std::optional<std::expected<std::size_t, boost::system::error_code>> {
        return std::unexpected(asio::error::would_block);
    };
    // Runs while the send waits. Clearing the intercept lets the socket accept data again, so it
    // is the rewritten cell alone that makes the output give up this packet.
    socket->on_wait = [&] {
        cell->update(viewer.endpoint());
        socket->intercept = nullptr;
    };
    ASSERT_TRUE(send(10).has_value());
    EXPECT_EQ(socket->waits, 1u);
    ASSERT_TRUE(send(10).has_value());

    const auto packets = received();
    ASSERT_EQ(packets.size(), 2u);
    // Of four successful sends two arrived, numbered 0 and 1 without a gap.
    EXPECT_EQ(packets[0].header.sequence, 0);
    EXPECT_EQ(packets[1].header.sequence, 1);
}

// Keeps the datagrams it is given instead of sending them, so that 65537 packets stay cheap.
class RecordingSocket : public MediaDatagramSocket {
public:
    std::expected<std::size_t, boost::system::error_code> try_send_to(std::span<const std::uint8_t> datagram,
                                                                      const udp::endpoint&,
                                                                      const std::optional<SourceRoute>&) override {
        ++count;
        // Keeps the 1st, 65536th and 65537th datagrams, whose sequence numbers are 0, 65535 and 0
        // again.
        if (count == 1 || count >= 65536) kept.emplace_back(datagram.begin(), datagram.end());
        return datagram.size();
    }
    asio::awaitable<boost::system::error_code> wait_writable() override { co_return boost::system::error_code{}; }

    std::size_t count = 0;
    std::vector<Bytes> kept;
};

asio::awaitable<bool> send_packets(StreamOutput* output, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        StreamAudio packet{.data = Bytes(2, 0x17), .timestamp_us = i * 20'000, .samples_per_channel = 960};
        if (!co_await output->send_audio_gamestream(std::move(packet))) co_return false;
    }
    co_return true;
}

TEST_F(StreamOutputAudio, SequenceWrapsAfter65535AndOnlyTheTimestampKeepsNoncesApart) {
    auto recorder = std::make_shared<RecordingSocket>();
    output->install_audio_socket(recorder);
    // One coroutine sends the whole series, so the context is run once instead of 65537 times.
    ASSERT_TRUE(run(io, send_packets(output.get(), 65537)));
    ASSERT_EQ(recorder->kept.size(), 3u);
    std::vector<OpenedAudioDatagram> packets;
    for (const auto& datagram : recorder->kept) packets.push_back(*open_audio_datagram(cipher, kIv, datagram));
    EXPECT_EQ(packets[1].header.sequence, 65535);
    EXPECT_EQ(packets[2].header.sequence, 0);
    const auto before = audio_nonce(kIv, packets[0].header.timestamp, packets[0].header.sequence);
    const auto after = audio_nonce(kIv, packets[2].header.timestamp, packets[2].header.sequence);
    EXPECT_NE(before, after);
    // Bytes 0 to 5 and everything from byte 10 on are equal, so the difference lies in bytes 6 to
    // 9. Both packets have sequence 0, but their timestamps are 960 × 65536 samples apart.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 6, after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 10, before.end(), after.begin() + 10));
}

}  // namespace
}  // namespace lumaris::service
