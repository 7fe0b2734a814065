/*
 * The tests make a viewer session for a host and start its companion, which sends a request over
 * signaling, answers the host's offer and ends up with an open data channel. Signaling and WebRTC
 * run in real time, while time-outs, retry delays and clipboard polling follow the fixture's
 * driven clock, so a test has to advance that clock itself. Results are read from the messages
 * each side sent and from the log. Where the recovery counter is checked it must stay at zero,
 * which keeps trouble in the companion apart from the main session.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <functional>
#include <vector>

#include "await_task.hpp"
#include "companion_peers_fixture.hpp"
#include "signaling/signaling_uuid.hpp"

// The clipboard companion beside a GameStream session, between the viewer's session and host
// mode's real WebRTC transport.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// A static initialiser sets the variable, so it is in the environment before a test body runs.
[[maybe_unused]] const bool kCompanionSyntheticDisplay = qputenv("LUMARIS_SYNTHETIC_DISPLAY", "1");

class RemoteSessionCompanionTest : public testing::CompanionPeersFixture {};

TEST_F(RemoteSessionCompanionTest, TheCompanionNegotiatesUnderDataAndCarriesCursorAndMonitorControl) {
    h.capturer->sources = {{"0", "Left screen", "screen"}, {"1", "Right screen", "screen"}};
    const auto pair = admitGameStreamViewer();
    ASSERT_TRUE(pair);
    EXPECT_TRUE(h.registry->isGameStreamViewer(viewerId()));
    RemoteSessionNotifier& companion = makeSession(pair->hostId);
    ASSERT_TRUE(companion.startCompanionForAcceptedGameStream(pair->hostId, pair->sessionId));
    ASSERT_TRUE(waitUntil([&] { return companionOpen(); }, 30s));

    const auto requests = sentByViewer(QStringLiteral("StartDataTransport"));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].value(u"session_id").toString(), pair->sessionId);
    EXPECT_EQ(logged(QStringLiteral("Requested GameStream data companion from %1 (attempt 1/6)").arg(pair->hostId)), 1);
    const auto offers = h.sentByHost(QStringLiteral("SdpOffer"));
    ASSERT_EQ(offers.size(), 1) << "no main connection beside GameStream";
    EXPECT_EQ(offers[0].value(u"connection_id").toString(), "data");
    const auto answers = sentByViewer(QStringLiteral("SdpAnswer"));
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].value(u"connection_id").toString(), "data");
    // Without this check the loop below would pass on an empty list.
    EXPECT_FALSE(sentByViewer(QStringLiteral("IceCandidate")).isEmpty());
    for (const QJsonObject& candidate : sentByViewer(QStringLiteral("IceCandidate")))
        EXPECT_EQ(candidate.value(u"connection_id").toString(), "data");
    // The log called this request attempt 1 of 6, yet the count reads 0 once the channel is open,
    // so a later loss has all six attempts again.
    EXPECT_EQ(companion.companionAttempts(), 0) << "an open channel resets the count";
    EXPECT_EQ(companion.companionChannel()->label(), "clipboard");

    // The viewer's end being open does not prove that the host's end has reached the fixture, so
    // the pointer is awaited before it is used.
    ASSERT_TRUE(waitUntil([&] { return h.clipboardChannel != nullptr; }));
    ASSERT_TRUE(h.clipboardChannel->send(R"({"type":"cursor","x":5,"y":6,"positionRevision":1})"));
    ASSERT_TRUE(waitUntil([&] { return companion.cursor().has_value(); }));
    EXPECT_EQ(companion.cursor()->x, 5);
    EXPECT_EQ(companion.cursor()->y, 6);

    companion.requestMonitorInfo();
    // The count of 2 comes from the two sources given to the capturer at the start of the test.
    ASSERT_TRUE(waitUntil([&] { return companion.monitorCount() == 2; }));
    EXPECT_EQ(logged(QStringLiteral("Host monitor info: count=2, index=0")), 1);
    EXPECT_EQ(manager.controlPathRequests, 0) << "the companion carried the request";

    EXPECT_EQ(manager.recoveries, 0);

    ASSERT_TRUE(testing::waitWithin(companion.stopCompanionTransport()));
    EXPECT_EQ(companion.companionChannel(), nullptr);
    // Two seconds are more than the 1 s delay after a first failed attempt, so a retry left
    // pending by the stop would show up as a second request.
    h.advance(2s);
    EXPECT_EQ(sentByViewer(QStringLiteral("StartDataTransport")).size(), 1) << "a stopped companion is not retried";
}

TEST_F(RemoteSessionCompanionTest, TheCompanionCarriesTheClipboardBothWays) {
    const auto pair = admitGameStreamViewer();
    ASSERT_TRUE(pair);
    RemoteSessionNotifier& companion = makeSession(pair->hostId);
    ASSERT_TRUE(companion.startCompanionForAcceptedGameStream(pair->hostId, pair->sessionId));
    // The host's clipboard object is null until the host side makes it, and the lines below write
    // through it.
    ASSERT_TRUE(waitUntil([&] { return companionOpen() && hostClipboardIo != nullptr; }, 30s));
    // Both sides poll their clipboard on the driven clock.
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        // Driven time moves 100 ms with each check of the condition, so polling goes on just as
        // long as the test is still waiting.
        return waitUntil([&] {
            h.clock.advance(100ms);
            return done();
        });
    };
    // Content may be absent or may not be text, so each step is tested before the text is
    // compared.
    const auto holds = [](testing::MemoryClipboardIo* io, const QString& text) {
        return io != nullptr && io->content && io->content->asText() && *io->content->asText() == text;
    };

    hostClipboardIo->content = ClipboardContent::text(QStringLiteral("from the host"));
    ASSERT_TRUE(pumpUntil([&] { return holds(viewerClipboardIo, QStringLiteral("from the host")); }));
    // The second direction starts after the first text has arrived, so the two copies cannot cross
    // and overwrite each other.
    viewerClipboardIo->content = ClipboardContent::text(QStringLiteral("from the viewer"));
    ASSERT_TRUE(pumpUntil([&] { return holds(hostClipboardIo, QStringLiteral("from the viewer")); }));
    EXPECT_EQ(sentByViewer(QStringLiteral("StartDataTransport")).size(), 1);
}

TEST_F(RemoteSessionCompanionTest, AChannelTheHostClosesIsRequestedAgainAtOnceAndReopens) {
    const auto pair = admitGameStreamViewer();
    ASSERT_TRUE(pair);
    RemoteSessionNotifier& companion = makeSession(pair->hostId);
    ASSERT_TRUE(companion.startCompanionForAcceptedGameStream(pair->hostId, pair->sessionId));
    ASSERT_TRUE(waitUntil([&] { return companionOpen(); }, 30s));
    // Kept for comparison: an open channel that differs from this one must be the product of a
    // second negotiation.
    const auto first = companion.companionChannel();

    ASSERT_TRUE(testing::waitWithin(h.transport->closeCompanion(HostCompanionTransport::Data, viewerId())));
    // The driven clock stands still: only a retry without delay goes.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Advancing by zero moves no time, so a retry scheduled even 1 s ahead would never be
            // sent and the wait would fail.
            h.clock.advance(0ms);
            return sentByViewer(QStringLiteral("StartDataTransport")).size() == 2;
        },
        30s))
        << "the retry after an open channel waits the delay of count 0";
    ASSERT_TRUE(waitUntil([&] { return companionOpen() && companion.companionChannel() != first; }, 30s));
    // Both requests are logged as attempt 1, because the first open channel had set the count back
    // to 0.
    EXPECT_EQ(logged(QStringLiteral("(attempt 1/6)")), 2);
    EXPECT_EQ(logged(QStringLiteral("Clipboard companion channel state: closed")), 1);
    EXPECT_EQ(manager.recoveries, 0);
    EXPECT_NE(companion.state().status, SessionStatus::Error);
}

// The host ignores a viewer it never admitted, so each request fails by the offer time-out.
TEST_F(RemoteSessionCompanionTest, UnansweredRequestsFollowTheScheduleAndStopAfterSix) {
    // The id is the host's own, so the requests do reach it; the session id below is a new one
    // that it never admitted.
    const QString hostId = h.signaling->clientId().value_or(QString());
    const QString sessionId = newUuidV4();
    RemoteSessionNotifier& companion = makeSession(hostId);
    ASSERT_TRUE(companion.startCompanionForAcceptedGameStream(hostId, sessionId));

    const QString requested = QStringLiteral("Requested GameStream data companion from ");
    std::vector<std::chrono::milliseconds> requestTimes;
    std::chrono::milliseconds elapsed{0};
    qsizetype seen = 0;
    for (; elapsed <= 130s; elapsed += 50ms) {
        // The time is noted before the clock moves on, so a request sent by the step from 12.95 s
        // to 13 s is recorded on the next pass as 13 s.
        for (const qsizetype count = logged(requested); seen < count; ++seen) requestTimes.push_back(elapsed);
        h.clock.advance(50ms);
        QCoreApplication::processEvents();
    }
    using std::chrono::seconds;
    // Each request waits 12 s for the offer, then the delay of its count: 1, 2, 4, 8 and 15 s.
    const std::vector<std::chrono::milliseconds> expected{seconds(0),  seconds(13), seconds(27),
                                                          seconds(43), seconds(63), seconds(90)};
    EXPECT_EQ(requestTimes, expected);
    EXPECT_EQ(logged(QStringLiteral("(attempt 6/6)")), 1);
    EXPECT_EQ(logged(QStringLiteral("GameStream data companion timed out before channel open")), 6);
    EXPECT_EQ(companion.companionAttempts(), 6);
    // The host's log fills in real time, so it is awaited; six entries show that the requests
    // arrived and were refused, not lost.
    EXPECT_TRUE(waitUntil([&] {
        return h.hostLog().filter(QStringLiteral("Ignoring data transport request from non-active viewer")).size() == 6;
    }));
    EXPECT_EQ(manager.recoveries, 0) << "the GameStream session is never touched";
    EXPECT_NE(companion.state().status, SessionStatus::Error);

    // A start by hand after the sixth failure meets the same limit: it logs that and sends no
    // seventh request.
    companion.startCompanionTransport();
    EXPECT_EQ(logged(QStringLiteral("GameStream data companion retry limit reached")), 1);
    EXPECT_EQ(logged(requested), 6);
}

}  // namespace
}  // namespace lumaris::app
