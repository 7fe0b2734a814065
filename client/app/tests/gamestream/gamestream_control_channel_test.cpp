/*
 * Drives a control channel over real loopback UDP sockets and a fake clock, and checks when it
 * sends, resends, retires and expires messages. A test sends through the fixture, moves time with
 * advance, lets the host double answer, and hands the answers to the channel with deliver. Nothing
 * reaches the channel from the viewer's socket until deliver is called, so each test decides when
 * an answer is seen. The path is shared: tests change its committed target or race under the
 * running channel, and a won race is written back into it.
 */
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "control_host_double.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_control_channel.hpp"
#include "gamestream/gamestream_input_encoding.hpp"
#include "qt_printers.hpp"
#include "session_harness.hpp"
#include "session_log_capture.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::ControlHostDouble;
using testing::controlPlaintext;
using Receipt = GameStreamReliableControlReceipt;

// The channel on a control socket of its own, committed to a double of the host's control port.
// Time moves in 10 ms steps, the channel's tick; what the channel sends is at the double when the
// step returns.
class GameStreamControlChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(viewer.bind(QHostAddress::LocalHost, 0));
        // The path keeps a pointer to the socket, so the socket has to outlive it; the member
        // order below sees to that.
        path.socket = &viewer;
        path.committed = GameStreamCommittedTarget{host.address(), 1, 2, host.port()};
        channel.installKey(keys);
    }

    // The next message of `type`, sent; its sequence is the channel's next one.
    std::optional<Receipt> send(std::uint8_t type, bool reliable = true, const QByteArray& payload = {},
                                const std::optional<QString>& target = {},
                                const std::vector<GameStreamUdpTarget>& race = {}) {
        QByteArray plaintext(1, static_cast<char>(type));
        // A control message is one type byte, four sequence bytes and the payload, so an empty
        // payload makes five bytes. The sequence has to be the one the channel expects next, hence
        // it is read right before trySend.
        plaintext += channel.nextSequenceBytes() + payload;
        const auto sent = channel.trySend(plaintext, reliable, race, target);
        // Collecting before time moves stamps the first send with the current time, the 0 in the
        // expected schedules.
        collect();
        EXPECT_TRUE(sent.has_value());
        // This holds for a reliable message whose first write failed as well: being queued counts
        // as sent here, and only the receipt's transmitted result tells the two apart.
        EXPECT_TRUE(sent && sent->sent);
        return sent ? sent->receipt : std::nullopt;
    }

    // Hands the channel what reached the viewer's socket, as the session's reader does.
    void deliver(std::int64_t generation = 1) {
        while (viewer.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = viewer.receiveDatagram();
            // Sender and generation go along because the channel judges both: a datagram from a
            // socket it does not expect, or delivered under another generation than the race's,
            // has no effect. The loop empties the socket, so a datagram refused once has to be
            // sent again to be tried again.
            channel.receive(datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()),
                            generation);
        }
    }

    void advance(std::chrono::milliseconds step) {
        // Each tick is collected on its own so that an arrival carries the tick it was sent in;
        // one large clock step would give all resends the same time. A step that is not a multiple
        // of 10 ms is rounded up.
        for (auto moved = 0ms; moved < step; moved += 10ms) {
            clock.advance(10ms);
            now += 10ms;
            collect();
        }
    }

    void collect() {
        for (const auto& datagram : host.take()) {
            // Whatever the channel sends must authenticate under the session keys, so this check
            // runs in every test that collects.
            EXPECT_TRUE(datagram.authentic);
            arrivals.append({now, datagram.sequence()});
        }
    }

    // When the double saw `sequence`, in ms.
    QList<qint64> timesOf(std::uint32_t sequence) const {
        QList<qint64> times;
        for (const auto& [time, seen] : arrivals) {
            if (seen == sequence) times.append(time.count());
        }
        return times;
    }

    // The order matters: the host double is built from the keys, and the channel from the clock
    // and the path, so each must be declared after what it uses.
    testing::FakeClock clock;
    GameStreamSessionKeys keys{testing::repeatedKey('v'), testing::repeatedKey('a'), testing::repeatedKey('i')};
    ControlHostDouble host{keys};
    QUdpSocket viewer;
    GameStreamControlPath path;
    GameStreamControlChannel channel{clock, path};
    std::chrono::milliseconds now{0};
    // Send times with their sequences, resends included. They run on the fixture's own time, so a
    // test that resets one has to reset the other.
    QList<std::pair<std::chrono::milliseconds, std::uint32_t>> arrivals;
};

TEST_F(GameStreamControlChannelTest, AReliableMessageIsResentOnTheScheduleUntilItsBudgetRunsOut) {
    struct Case {
        std::uint8_t type;
        qint64 lastSend;
        qint64 expiresAt;
    };
    // Input 2.5 s, IDR request 6.5 s, quality request 11 s after the first send.
    for (const Case& c : {Case{1, 2460, 2710}, Case{2, 6460, 6710}, Case{8, 10960, 11210}}) {
        testing::SessionLogCapture log;
        const auto sequenceBytes = channel.nextSequenceBytes();
        // The sequence is written low byte first, so its first byte is the whole number while it
        // stays below 256; the three rounds use the first three sequences of one channel.
        const std::uint32_t sequence = static_cast<std::uint8_t>(sequenceBytes[0]);
        const auto sent = channel.trySend(QByteArray(1, static_cast<char>(c.type)) + sequenceBytes, true);
        ASSERT_TRUE(sent && sent->receipt);
        const Receipt receipt = *sent->receipt;
        // The clock runs on from one round to the next, so the times are compared relative to this
        // start.
        const auto start = now;
        collect();
        advance(std::chrono::milliseconds(c.expiresAt) - 10ms);
        EXPECT_FALSE(receipt.acknowledged->isSettled()) << int(c.type);
        advance(10ms);
        ASSERT_TRUE(receipt.acknowledged->isSettled()) << int(c.type);
        EXPECT_FALSE(*receipt.acknowledged->value());
        // The two results are separate: the message did go out, and still nobody acknowledged it.
        EXPECT_TRUE(*receipt.transmitted->value());
        EXPECT_TRUE(log.contains(
            QStringLiteral("WARN Reliable control packet was not acknowledged (sequence=%1)").arg(sequence)));

        QList<qint64> times = timesOf(sequence);
        for (qint64& time : times) time -= start.count();
        // The gaps are 30, 60, 120, 250, 500 and 1000 ms, and every later one is 250 ms.
        const QList<qint64> scheduled{0, 30, 90, 210, 460, 960, 1960};
        ASSERT_GE(times.size(), scheduled.size()) << int(c.type);
        EXPECT_EQ(times.first(scheduled.size()), scheduled) << int(c.type);
        for (qsizetype i = scheduled.size(); i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 250);
        // The budget is checked when a resend falls due. For input, 2460 ms is still within 2500
        // and is sent; the next one, due at 2710 ms, is past it, so the message expires then
        // instead.
        EXPECT_EQ(times.last(), c.lastSend) << int(c.type);
    }
}

TEST_F(GameStreamControlChannelTest, AMessageWhoseFirstSendFailsIsQueuedAndCountsFromItsCreation) {
    // An IPv6 address, which the IPv4 socket cannot send to.
    const QHostAddress unreachable = QHostAddress::LocalHostIPv6;
    // The channel reads the target from the path at each try, so changing it here is enough to
    // make sends fail and, below, to make them work again.
    path.committed->host = unreachable;
    const auto delivered = send(1);
    ASSERT_TRUE(delivered) << "queued although not sent";
    // The result stays open while the message has yet to go out; it turns true with the first send
    // that works, or false when the message expires.
    EXPECT_FALSE(delivered->transmitted->isSettled());
    path.committed->host = host.address();
    advance(10ms);
    EXPECT_EQ(timesOf(0), QList<qint64>{10}) << "the next tick sends it";
    EXPECT_EQ(delivered->transmitted->value(), true);
    channel.fail(0);

    path.committed->host = unreachable;
    const auto lost = send(1);
    // The second try comes at 10 ms instead of 30, which moves the later ones 20 ms forward: this
    // message expires at 2690 ms, where one sent at once expires at 2710.
    advance(2680ms);
    EXPECT_FALSE(lost->acknowledged->isSettled());
    advance(10ms);
    EXPECT_EQ(lost->acknowledged->value(), false) << "2.5 s after it was queued, never sent";
    EXPECT_EQ(lost->transmitted->value(), false);
}

TEST_F(GameStreamControlChannelTest, AGenericAcknowledgementRetiresOnlyWhatItMayAnswer) {
    int liveness = 0;
    int successes = 0;
    QList<QByteArray> replies;
    channel.listeners().liveness = [&] { ++liveness; };
    channel.listeners().reliableSuccess = [&] { ++successes; };
    channel.listeners().reply = [&](const QByteArray& plaintext) {
        replies.append(plaintext);
        // Returning true tells the channel that the reply was taken, which is what makes it count
        // as a sign of life below.
        return true;
    };
    // The three messages get the sequences 0, 1 and 2, which the acknowledgements below refer to.
    const auto idr = send(2);
    const auto quality = send(8, true, QByteArray(14, '\0'));
    const auto modes = send(6);
    // Type and sequence would fit the pending IDR request; the one byte after the five-byte header
    // is all that keeps it from being retired.
    host.send(controlPlaintext(0x10, 0, "x"), viewer.localPort());
    deliver();
    EXPECT_FALSE(idr->acknowledged->isSettled()) << "six bytes are not an acknowledgement";
    host.acknowledge(0, viewer.localPort());
    host.acknowledge(1, viewer.localPort());
    host.acknowledge(2, viewer.localPort());
    deliver();
    EXPECT_EQ(idr->acknowledged->value(), true);
    EXPECT_FALSE(quality->acknowledged->isSettled()) << "a quality request waits for its commit";
    EXPECT_FALSE(modes->acknowledged->isSettled()) << "a display-modes request waits for its reply";
    // Three valid acknowledgements arrived, but only the one that retired a message counts.
    EXPECT_EQ(liveness, 1);
    EXPECT_EQ(successes, 1);

    host.send(controlPlaintext(0x13, 1, QByteArray(8, '\1')), viewer.localPort());
    deliver();
    EXPECT_EQ(replies, QList<QByteArray>{controlPlaintext(0x13, 1, QByteArray(8, '\1'))});
    EXPECT_EQ(liveness, 2) << "a reply the quality side took proves the path too";
}

TEST_F(GameStreamControlChannelTest, DatagramsThatDoNotAuthenticateOrComeFromElsewhereChangeNothing) {
    testing::SessionLogCapture log;
    const auto pending = send(2);
    // The stranger holds the same keys, so its datagram would authenticate; only its port gives it
    // away.
    ControlHostDouble stranger(keys);
    host.acknowledge(0, viewer.localPort(), false);
    stranger.acknowledge(0, viewer.localPort());
    // This has to happen before the control port changes, or the wrongly tagged datagram would be
    // dropped for its sender and never reach the authentication.
    deliver();
    QUdpSocket bare;
    ASSERT_TRUE(bare.bind(QHostAddress::LocalHost, 0));
    // Makes the bare socket the expected sender, so that its 16 bytes get past the sender check
    // and are judged by their content.
    path.committed->controlPort = bare.localPort();
    bare.writeDatagram(QByteArray(16, '\x10'), QHostAddress::LocalHost, viewer.localPort());
    deliver();
    EXPECT_FALSE(pending->acknowledged->isSettled());
    EXPECT_EQ(log.lines().count(QStringLiteral("DEBUG Rejected unauthenticated GameStream control response")), 2)
        << "the wrong tag and the bare 16 bytes are rejected; the stranger's datagram is dropped unread: "
        << log.lines().join(u'\n').toStdString();
}

TEST_F(GameStreamControlChannelTest, ANewerStateOfAKeySupersedesTheOlderOneBelowInputProtocolTwo) {
    const auto key = [&](GsInputType type) {
        const auto payload = encodeGameStreamInput(type, {{"keyCode", 30}});
        // Key down and key up of one code share the target key:30, and that is how the channel
        // knows that one replaces the other.
        return send(1, true, **payload, gameStreamReliableInputTarget(type, {{"keyCode", 30}}));
    };
    for (const qint64 version : {1, 2}) {
        // Both rounds use the same channel, so everything is put back: the sequences start at 0
        // again, and old arrivals or datagrams left at the double would otherwise mix into the
        // times below.
        channel.reset();
        channel.installKey(keys);
        channel.setInputProtocolVersion(version);
        arrivals.clear();
        now = 0ms;
        host.take();
        const auto down = key(GsInputType::KeyDown);
        const auto up = key(GsInputType::KeyUp);
        // Long enough for the sends at 0, 30 and 90 ms and short of the next one at 210.
        advance(100ms);
        if (version == 1) {
            EXPECT_EQ(down->acknowledged->value(), false) << "retired as soon as the key up was queued";
            EXPECT_EQ(timesOf(0), QList<qint64>{0}) << "only the key up is resent";
        } else {
            EXPECT_FALSE(down->acknowledged->isSettled());
            EXPECT_EQ(timesOf(0), (QList<qint64>{0, 30, 90}));
        }
        EXPECT_EQ(timesOf(1), (QList<qint64>{0, 30, 90}));
        EXPECT_FALSE(up->acknowledged->isSettled());
    }
}

TEST_F(GameStreamControlChannelTest, TheNewestStateOfATargetIsResentPastItsBudget) {
    // Only this message names a target; the scroll after it has none and serves as the comparison
    // that expires on time.
    const auto held = send(1, true, QByteArray::fromHex("0401000000"), QStringLiteral("key:1"));
    const auto scroll = send(1, true, QByteArray::fromHex("030100"));
    advance(2710ms);
    EXPECT_EQ(scroll->acknowledged->value(), false);
    advance(10000ms);
    EXPECT_FALSE(held->acknowledged->isSettled());
    // From 1960 ms on, 43 gaps of 250 ms lead to 12710, far beyond the 2.5 s budget of input.
    EXPECT_EQ(timesOf(0).last(), 12710) << "still resent every 250 ms";
    host.acknowledge(0, viewer.localPort());
    deliver();
    EXPECT_EQ(held->acknowledged->value(), true);
}

TEST_F(GameStreamControlChannelTest, OneHeartbeatIsInFlightAtATime) {
    bool current = true;
    channel.startHeartbeat([&] { return current; });
    // Nothing else is sent in this test, so every arrival is a heartbeat or the resend of one.
    const auto heartbeats = [&] {
        QList<qint64> times;
        for (const auto& [time, sequence] : arrivals) times.append(time.count());
        return times;
    };
    advance(1000ms);
    // The first heartbeat goes out one full second after the start, not at once.
    ASSERT_EQ(heartbeats(), QList<qint64>{1000});
    host.acknowledge(0, viewer.localPort());
    deliver();
    advance(1000ms);
    EXPECT_EQ(timesOf(1), QList<qint64>{2000}) << "the next one once the first was acknowledged";

    // The host is gone: the outstanding heartbeat holds the next ones back until it expires
    // 6.5 s after it was sent, and the next tick sends a new one.
    advance(6710ms);
    // Sent at 2000 ms, the second heartbeat expires at 8710, which is exactly now; the next whole
    // second is 9000.
    EXPECT_EQ(timesOf(2), QList<qint64>{}) << heartbeats().size();
    advance(1000ms);
    EXPECT_EQ(timesOf(2).value(0), 9000);

    current = false;
    const auto before = arrivals.size();
    advance(1000ms);
    // The heartbeat sent at 9000 expires at 15710. Waiting well past that matters, because until
    // then it would hold back a new one even if heartbeats were still running.
    advance(20000ms);
    EXPECT_EQ(timesOf(3), QList<qint64>{}) << "a stale heartbeat stops";
    EXPECT_GT(arrivals.size(), before) << "the outstanding one is still resent";
}

TEST_F(GameStreamControlChannelTest, ARaceIsWonOnlyByAnAuthenticatedAcknowledgementOfItsOwnSequence) {
    testing::SessionLogCapture log;
    ControlHostDouble first(keys);
    ControlHostDouble second(keys, QHostAddress(QStringLiteral("127.0.0.2")));
    const std::vector<GameStreamUdpTarget> candidates{{QStringLiteral("127.0.0.1"), 1001, 1002, first.port()},
                                                      {QStringLiteral("127.0.0.2"), 2001, 2002, second.port()}};
    path.committed.reset();
    // 1 is the generation that deliver passes by default, and 0 the sequence of the message sent
    // next, whose acknowledgement decides the race.
    path.race = *GameStreamUdpCandidateRace::create(candidates, 1, 0);
    const auto mediaReady = send(0, true, {}, {}, candidates);
    const auto other = send(2, true, {}, {}, candidates);
    // While no target is committed, each candidate gets every message. These doubles are read
    // directly because collect only looks at the fixture's own host.
    ASSERT_EQ(first.take().size(), 2);
    ASSERT_EQ(second.take().size(), 2);

    // Each of these four misses one condition: another sequence, a wrong tag, a sender that is no
    // candidate, and, in a delivery of its own, another generation.
    second.acknowledge(1, viewer.localPort());
    first.acknowledge(0, viewer.localPort(), false);
    host.acknowledge(0, viewer.localPort());
    deliver();
    second.acknowledge(0, viewer.localPort());
    deliver(2);
    EXPECT_FALSE(path.committed.has_value());
    EXPECT_FALSE(other->acknowledged->isSettled()) << "another sequence is ignored entirely";
    EXPECT_FALSE(mediaReady->acknowledged->isSettled());

    // The same acknowledgement as the last refused one; only the generation differs, and now it
    // wins.
    second.acknowledge(0, viewer.localPort());
    deliver();
    ASSERT_TRUE(path.committed.has_value());
    EXPECT_EQ(path.committed->host, QHostAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(path.committed->videoPort, 2001);
    // Committing ends the race, so from here on the single target decides who is heard.
    EXPECT_FALSE(path.race.has_value());
    EXPECT_EQ(mediaReady->acknowledged->value(), true);
    EXPECT_TRUE(log.contains(QStringLiteral("INFO GameStream UDP candidate committed from authenticated ACK: "
                                            "127.0.0.2:2001/2002/%1")
                                 .arg(second.port())));

    // This would retire the pending IDR request if the sender were still accepted.
    first.acknowledge(1, viewer.localPort());
    deliver();
    EXPECT_FALSE(other->acknowledged->isSettled()) << "the losing candidate is no longer heard";
}

}  // namespace
}  // namespace lumaris::app
