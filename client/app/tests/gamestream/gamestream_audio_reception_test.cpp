/*
 * Tests the way of a received audio datagram from the socket to the packet handler, and the parts
 * it is built from. The sequence tracker and the nonce and header helpers are checked on their own
 * first. The fixture then sends sealed datagrams over loopback, collects them and hands them to
 * the reception, which filters by source, decrypts, checks the sequence and delivers the payload
 * while updating shared counters. The last test covers the session's decoder slot, whose rules
 * depend on the session's status.
 */
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "await_task.hpp"
#include "gamestream/audio_packet_header.hpp"
#include "gamestream/gamestream_audio_reception.hpp"
#include "gamestream_audio_sealer.hpp"
#include "qt_printers.hpp"
#include "session_harness.hpp"

namespace lumaris::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::waitUntil;

// Used for both sealing and opening, so a datagram built here opens unless a test alters it or
// takes the decryptor away.
GameStreamSessionKeys streamKeys() {
    return {testing::repeatedKey('v'), testing::repeatedKey('a'), testing::repeatedKey('i')};
}

QByteArray sealAudio(std::uint16_t sequence, std::uint32_t timestamp, const Bytes& payload) {
    return testing::sealGameStreamAudio(sequence, timestamp, payload, streamKeys());
}

TEST(GsSequenceTrackerTest, AcceptsNewerSequencesAcrossTheWrapAndCountsTheGaps) {
    // The second number is the count of skipped sequences: 14 after 11 gives 14 - 11 - 1 = 2, and
    // 1 after 65,535 skips only 0, so 1. Distances are taken modulo 65,536: 32,767 ahead is still
    // newer with 32,766 skipped, while 32,768 ahead counts as older.
    const struct {
        const char* name;
        std::vector<std::int64_t> sequences;
        std::vector<GsSequenceObservation> observed;
    } cases[] = {
        {"duplicate, gap and late", {10, 11, 11, 14, 12}, {{true, 0}, {true, 0}, {false, 0}, {true, 2}, {false, 0}}},
        {"wrap to 0", {65'535, 0}, {{true, 0}, {true, 0}}},
        {"wrap to 1", {65'535, 1}, {{true, 0}, {true, 1}}},
        {"half the range ahead is older", {0, 32'768}, {{true, 0}, {false, 0}}},
        {"just under half the range", {0, 32'767}, {{true, 0}, {true, 32'766}}},
    };
    for (const auto& c : cases) {
        GsSequenceTracker tracker;
        for (std::size_t index = 0; index < c.sequences.size(); ++index) {
            EXPECT_EQ(tracker.observe(c.sequences[index]), c.observed[index]) << c.name << " #" << index;
        }
    }
    GsSequenceTracker tracker;
    // The nearest values on either side of the 16-bit range. They are an error, unlike a late
    // packet, which is a valid observation that is not accepted.
    for (const std::int64_t outside : {-1, 65'536}) {
        const auto refused = tracker.observe(outside);
        ASSERT_FALSE(refused) << outside;
        EXPECT_TRUE(refused.error().message.contains(QStringLiteral("outside sequence range")))
            << refused.error().message.toStdString();
    }
    EXPECT_EQ(tracker.observe(5), (GsSequenceObservation{true, 0})) << "refusals leave the tracker empty";
    tracker.reset();
    EXPECT_EQ(tracker.observe(3), (GsSequenceObservation{true, 0})) << "a reset starts over";
}

TEST(GameStreamCryptoTest, AudioNoncesAreTheIvPrefixAndTheCountersBigEndian) {
    // Eight bytes are given but only the first six are used, so 7 and 8 must not appear. Six
    // bytes, a 32-bit value and a 16-bit value make the 12-byte nonce.
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto nonce = GameStreamCrypto::nonceFromAudioPacket(iv, 0x0A0B0C0D, 0x0E0F);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(Bytes(nonce->begin(), nonce->end()), (Bytes{1, 2, 3, 4, 5, 6, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
    const auto shortIv = GameStreamCrypto::nonceFromAudioPacket(Bytes(5), 0, 0);
    ASSERT_FALSE(shortIv);
    EXPECT_TRUE(shortIv.error().message.contains(QStringLiteral("baseIv"))) << shortIv.error().message.toStdString();
    EXPECT_TRUE(shortIv.error().message.contains(QStringLiteral("must contain at least 6 bytes")));
    // 65,536 is the first value that needs 17 bits; it is refused rather than cut down to 0.
    const auto wide = GameStreamCrypto::nonceFromAudioPacket(iv, 0, 65'536);
    ASSERT_FALSE(wide);
    EXPECT_TRUE(wide.error().message.contains(QStringLiteral("must fit in 16 bits")))
        << wide.error().message.toStdString();

    const auto header = AudioPacketHeader::fromBytes(Bytes(7));
    ASSERT_FALSE(header);
    EXPECT_TRUE(header.error().message.contains(QStringLiteral("Invalid header size")))
        << header.error().message.toStdString();
}

// Reception of datagrams that a host socket on loopback sends to the session's audio socket.
class GameStreamAudioReceptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so parallel runs do not collide; deliver()
        // reads the chosen one back.
        ASSERT_TRUE(audio.bind(QHostAddress::LocalHost, 0));
        ASSERT_TRUE(host.bind(QHostAddress::LocalHost, 0));
        reception.setDecryptor(std::make_shared<GameStreamPacketDecryptor>(streamKeys(), GameStreamCrypto(counting())));
        reception.setPacketHandler(std::make_shared<const std::function<void(std::span<const std::uint8_t>)>>(
            [this](std::span<const std::uint8_t> packet) { delivered.emplace_back(packet.begin(), packet.end()); }));
    }

    // The in-process cipher, counting what reaches it.
    GameStreamGcmDecrypt counting() {
        // The callback takes the associated data before the ciphertext, while decryptGcm takes
        // them the other way round, so the two are swapped here. The size is noted before
        // decrypting, so failed attempts are counted as well.
        return [this](auto key, auto nonce, auto associatedData, auto ciphertext) {
            decryptions.push_back(ciphertext.size());
            return GameStreamCrypto().decryptGcm(key, nonce, ciphertext, associatedData);
        };
    }

    // Sends the datagrams and reads them all once they have arrived.
    void deliver(const std::vector<QByteArray>& datagrams, QUdpSocket& from) {
        for (const auto& datagram : datagrams) from.writeDatagram(datagram, QHostAddress::LocalHost, audio.localPort());
        // Compared with the number sent, so datagrams that are later dropped must still arrive.
        // Processing starts only afterwards, which keeps the outcome independent of how the
        // arrivals are spread over the polls.
        std::size_t arrived = 0;
        ASSERT_TRUE(waitUntil([&] {
            while (audio.hasPendingDatagrams()) {
                pending.push_back(audio.receiveDatagram());
                ++arrived;
            }
            return arrived == datagrams.size();
        }));
        // Empties the member before processing, so the next delivery starts with no leftovers.
        for (const auto& datagram : std::exchange(pending, {})) {
            reception.process({datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort())});
        }
    }

    QUdpSocket audio;
    QUdpSocket host;
    GameStreamReceptionCounters counters;
    // Keeps a reference to counters, which therefore has to be declared first.
    GameStreamAudioReception reception{counters};
    std::vector<Bytes> delivered;
    std::vector<std::size_t> decryptions;
    std::vector<QNetworkDatagram> pending;
};

TEST_F(GameStreamAudioReceptionTest, PacketsArriveInSequenceWithoutDuplicatesOrLatecomers) {
    std::vector<QByteArray> datagrams;
    // The second 11 and the late 12 are discarded. Going from 11 to 14 counts two lost packets,
    // and the late 12 does not lower that number.
    for (const std::uint16_t sequence : {10, 11, 11, 14, 12}) {
        datagrams.push_back(sealAudio(sequence, sequence * 960u, Bytes{std::uint8_t(sequence), 0xFC}));
    }
    deliver(datagrams, host);
    EXPECT_EQ(delivered, (std::vector<Bytes>{{10, 0xFC}, {11, 0xFC}, {14, 0xFC}}));
    EXPECT_EQ(counters.packetsReceived, 3);
    EXPECT_EQ(counters.packetsLost, 2);
}

TEST_F(GameStreamAudioReceptionTest, ShortForeignAndForgedDatagramsAreDroppedSilently) {
    // Flipping one bit keeps the length, so this datagram still reaches the cipher and fails
    // there.
    auto forged = sealAudio(2, 0, Bytes{2});
    forged[4] = char(forged[4] ^ 0x01);
    const auto sealedEmpty = sealAudio(1, 0, Bytes{});
    ASSERT_EQ(sealedEmpty.size(), 24);
    // An empty payload seals to 24 bytes, of which 16 reach the cipher; one payload byte makes 17.
    // The packet sealed as sequence 2 comes before sequence 1, so the delivery of 1 shows that a
    // packet that fails to open does not advance the tracker.
    deliver({sealAudio(1, 0, Bytes{}).left(23), forged, sealedEmpty}, host);
    EXPECT_EQ(decryptions, (std::vector<std::size_t>{17, 16})) << "the 23-byte datagram never reaches decryption";
    EXPECT_EQ(delivered, (std::vector<Bytes>{Bytes{}})) << "only the empty sealed packet opens";
    EXPECT_EQ(counters.packetsReceived, 1);

    // Once the host is committed, only its audio port counts.
    QUdpSocket video;
    ASSERT_TRUE(video.bind(QHostAddress::LocalHost, 0));
    reception.setCommittedSource(GameStreamAudioReception::Source{QHostAddress::LocalHost, host.localPort()});
    // Properly sealed and in sequence, so the sender's port is the only ground for dropping it.
    deliver({sealAudio(3, 0, Bytes{3})}, video);
    deliver({sealAudio(4, 0, Bytes{4})}, host);
    EXPECT_EQ(delivered.back(), Bytes{4});
    EXPECT_EQ(counters.packetsReceived, 2);
    // The last accepted sequence was 1, so accepting 4 adds 4 - 1 - 1 = 2.
    EXPECT_EQ(counters.packetsLost, 2) << "the forged 2 and the foreign 3 never came";

    reception.setDecryptor(nullptr);
    deliver({sealAudio(5, 0, Bytes{5})}, host);
    EXPECT_EQ(counters.packetsReceived, 2) << "without keys nothing opens";
}

TEST(GameStreamSessionAudioDecoderTest, TheAudioDecoderChangesOnlyOutsideAStartAndOnlyItsOwnerClearsIt) {
    testing::FakeClock clock;
    testing::SessionHarness harness(clock);
    ASSERT_TRUE(harness.start());
    auto& session = *harness.session;
    // Both hold an empty function; what tells them apart is the pointer, and that is what the
    // session compares.
    const auto mine = std::make_shared<const std::function<void(std::span<const std::uint8_t>)>>();
    const auto other = std::make_shared<const std::function<void(std::span<const std::uint8_t>)>>();
    ASSERT_TRUE(session.configureAudioDecoder(mine));
    session.clearAudioDecoder(other);
    EXPECT_EQ(session.audioDecoder(), mine) << "another handler does not clear it";

    // Holding the launch reply keeps the session in Launching, so the refusal can be checked in
    // the middle of a start.
    harness.host.answer(QStringLiteral("/launch"), {.body = testing::launchReply(), .hold = true});
    auto connecting = session.connect(testing::connectRequest());
    ASSERT_TRUE(waitUntil([&] { return harness.host.requestsFor(QStringLiteral("/launch")).size() == 1; }));
    ASSERT_EQ(session.state().status, GsSessionStatus::Launching);
    EXPECT_EQ(session.configureAudioDecoder(other),
              std::unexpected(GameStreamError::state(QStringLiteral("Audio decoder cannot change during a session"))));
    harness.host.release();
    ASSERT_EQ(testing::waitWithin(std::move(connecting)), true);
    // The refused call must have left the slot usable: once streaming, the handler can be replaced
    // without clearing the old one first.
    EXPECT_TRUE(session.configureAudioDecoder(other)) << "a streaming session takes a new one";
    session.clearAudioDecoder(other);
    EXPECT_EQ(session.audioDecoder(), nullptr);

    session.dispose();
    EXPECT_EQ(session.configureAudioDecoder(mine),
              std::unexpected(GameStreamError::state(QStringLiteral("GameStream session is disposed"))));
}

}  // namespace
}  // namespace lumaris::app
