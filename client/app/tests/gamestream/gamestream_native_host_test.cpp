/*
 * Runs whole GameStream sessions against a host started in this process, covering launch,
 * certificate pinning, input, quality changes and audio. Before each test the fixture starts the
 * host, reads its certificate hash and port and obtains one launch token, and newSession hands
 * these to a session as its authenticated endpoint. The host must be running and the grant issued
 * before a session is built, and since a launch uses the token up, a test gets one successful
 * connect. The first two tests use a recording double for the media; the others plug in a real
 * media session and drive it with a fake clock.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <opus/opus.h>

#include "await_task.hpp"
#include "gamestream/gamestream_idr_request_scheduler.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "native_host_bridge.hpp"
#include "qt_printers.hpp"
#include "session_harness.hpp"
#include "task_probe.hpp"

// The session against the real GameStream host of the native library, started through its C
// interface in this process, as host mode starts it.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;

using testing::driveUntil;

const testing::NativeHostBridge& bridge() {
    return testing::nativeHostBridge();
}

class GameStreamNativeHostTest : public ::testing::Test {
protected:
    // Each step feeds the next: a running host gives the pin and port, then grants the token that
    // newSession installs. A failed ASSERT here makes GoogleTest skip the test body, so no test
    // goes on with an empty token or port 0.
    void SetUp() override {
        ASSERT_TRUE(bridge().isOpen()) << "the built native library";
        const QJsonObject started = bridge().call(QStringLiteral("start"), {{"server_name", "Test Mac"}});
        ASSERT_TRUE(started.value(u"success").toBool()) << started.value(u"error").toString().toStdString();
        pin = started.value(u"certificate_sha256").toString();
        // The listener's own address: another host in another test process may hold the first port block.
        const QString address = started.value(u"addresses").toArray().first().toString();
        // Keeps what follows the last colon, so an address ending in ":5000" gives 5000. Text that
        // is not a number gives 0.
        port = address.mid(address.lastIndexOf(u':') + 1).toInt();
        // The grant is asked for this viewer and this host, the same two ids that newSession puts
        // into the endpoint, so change them together.
        const QJsonObject grant = bridge().call(QStringLiteral("authorize"),
                                                {{"viewer_id", testing::kViewerId}, {"host_id", testing::kHostId}});
        ASSERT_TRUE(grant.value(u"success").toBool()) << QJsonDocument(grant).toJson().toStdString();
        token = grant.value(u"launch_token").toString();
        expiresAtMs = grant.value(u"expires_at_ms").toInteger();
    }

    // The order matters: the sessions go first so that they start no more work, then the shared
    // tracker is waited on until their work has ended, and only then is the host stopped. Deferred
    // deletions run last, when nothing is left to post more of them.
    void TearDown() override {
        sessions.clear();
        EXPECT_TRUE(waitWithin(work->quiesce()));
        bridge().call(QStringLiteral("stop"));
        testing::finishDeferredDeletions();
    }

    // Builds a session that is ready to connect but not yet connected. Without `parts` it gets the
    // fixture's recorder, which is shared by every session of the test made that way. The returned
    // reference stays valid when later sessions are added, because the vector holds pointers and
    // moves only those. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    GameStreamSessionNotifier& newSession(const QString& certificateSha256,
                                          std::shared_ptr<GameStreamSessionMedia> parts = nullptr) {
        auto& session = sessions.emplace_back(std::make_unique<GameStreamSessionNotifier>(
            QStringLiteral("127.0.0.1"), GameStreamSessionServices{clock, {}, true, work},
            parts ? std::move(parts) : media));
        // The frames are thrown away, as no test here looks at pictures; the session still needs
        // to know which codecs the decoder takes.
        EXPECT_TRUE(
            session->configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264, GsVideoCodec::H265}));
        const auto installed = session->setAuthenticatedEndpoint({.certificateSha256 = certificateSha256,
                                                                  .expiresAtMs = expiresAtMs,
                                                                  .hostClientId = testing::kHostId,
                                                                  .hostNvhttpsPort = port,
                                                                  .launchToken = token,
                                                                  .signalingSessionId = QStringLiteral("session-1"),
                                                                  .viewerClientId = testing::kViewerId});
        EXPECT_TRUE(installed.has_value()) << installed.error().message.toStdString();
        return *session;
    }

    // The host dates its grants by the real time.
    testing::FakeClock clock{QDateTime::currentDateTime()};
    std::shared_ptr<testing::RecordingSessionMedia> media = std::make_shared<testing::RecordingSessionMedia>();
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
    // Declared after the clock, the recorder and the tracker, so that sessions still held at
    // destruction go before the things they were given.
    std::vector<std::unique_ptr<GameStreamSessionNotifier>> sessions;
    QString pin;
    // A small H.264 stream: the host's stand-in encoder is software, and must give its first frame
    // within the host's limit even in a sanitizer build.
    GameStreamConnectRequest request = [] {
        auto small = testing::connectRequest();
        small.width = 640;
        small.height = 360;
        small.codecPreference = QStringLiteral("h264");
        return small;
    }();
    int port = 0;
    QString token;
    qint64 expiresAtMs = 0;
};

// The pin is passed in upper case here and as the host gave it further down, so the comparison
// must not depend on letter case.
TEST_F(GameStreamNativeHostTest, ThePinnedHostLaunchesAStreamAndHandsOverItsKeys) {
    GameStreamSessionNotifier& session = newSession(pin.toUpper());
    ASSERT_EQ(waitWithin(session.connect(request)), true)
        << session.state().errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(session.state().serverName, QStringLiteral("Test Mac"));
    EXPECT_EQ(session.state().videoCodec, GsVideoCodec::H264);
    ASSERT_TRUE(media->opened.has_value());
    const GameStreamSessionKeys& keys = media->opened->keys;
    EXPECT_FALSE(keys.sessionKey == keys.audioKey);
    EXPECT_FALSE(keys.sessionKey == GameStreamKey());
    EXPECT_FALSE(keys.iv == GameStreamKey());
    EXPECT_TRUE(media->opened->hostSessionNumber.has_value());
    EXPECT_EQ(session.negotiatedQuality().protocol, 3) << "the host speaks quality control 3";

    // The launch consumed the token: another session with it is no longer paired.
    GameStreamSessionNotifier& again = newSession(pin);
    // Both sessions hold the same token and the right pin, so the failure can only come from the
    // token having been spent by the first launch.
    EXPECT_EQ(waitWithin(again.connect(request)), false);
    EXPECT_EQ(again.state().errorMessage,
              QStringLiteral("Host rejected the authenticated GameStream launch capability"));
}

TEST_F(GameStreamNativeHostTest, AnotherPinReachesNothingAndLeavesTheTokenUnused) {
    // Swaps the first character for one that surely differs: a pin starting with 0 now starts with
    // 1, and one starting with f now starts with 0. The length stays right, and the copy keeps
    // `pin` itself intact for the second session.
    GameStreamSessionNotifier& refused = newSession(QString(pin).replace(0, 1, pin.startsWith(u'0') ? u'1' : u'0'));
    EXPECT_EQ(waitWithin(refused.connect(request)), false);
    // The refusal comes at the server-info step, before the launch that would spend the token.
    EXPECT_EQ(refused.state().errorMessage, QStringLiteral("Failed to get server info"));
    EXPECT_FALSE(media->opened.has_value());

    // Connecting with the same token is the proof that the refused attempt did not use it up.
    GameStreamSessionNotifier& pinned = newSession(pin);
    EXPECT_EQ(waitWithin(pinned.connect(request)), true)
        << pinned.state().errorMessage.value_or(QString()).toStdString();
}

TEST_F(GameStreamNativeHostTest, TheHostAnswersTheAuthenticatedControlChannel) {
    const auto parts = std::make_shared<GameStreamMediaSession>(GameStreamMediaServices{clock, work, {}});
    GameStreamSessionNotifier& session = newSession(pin, parts);
    int taken = 0;
    session.setControlLivenessListener([&taken] { ++taken; });
    // Opening real media waits on the fake clock, so the task is held in a probe and driveUntil
    // gets the clock as well as the condition.
    const testing::TaskProbe<bool> connecting(session.connect(request));
    ASSERT_TRUE(driveUntil(clock, [&] { return connecting.settled(); }));
    ASSERT_TRUE(connecting.value()) << session.state().errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(session.state().status, GsSessionStatus::Streaming);
    ASSERT_TRUE(waitUntil([&] { return taken >= 2; })) << "media-ready and the first key-frame request";

    // Each input reaches the host's parser as it is meant: the host acknowledges only what it
    // took. The text is cut before a character that would cross 4096 bytes.
    const QString longText = QString(4095, u'a') + QStringLiteral("é and more");
    // Presses are paired with releases, so no key or button is left held on the host. The x of 0.5
    // * 65535 is 32767.5, which sends a fractional coordinate through the conversion. The long
    // text is 4095 one-byte letters and then a two-byte é, so keeping the é would take 4097 bytes
    // and the cut falls after the last a.
    const std::vector<std::pair<GsInputType, GsInputFields>> inputs = {
        {GsInputType::KeyDown, {{"keyCode", 0x1E}, {"modifiers", 0}}},
        {GsInputType::KeyUp, {{"keyCode", 0x1E}}},
        {GsInputType::MouseButton, {{"button", 0}, {"pressed", true}}},
        {GsInputType::MouseButton, {{"button", 0}, {"pressed", false}}},
        {GsInputType::MouseScroll2D, {{"dx", 0}, {"dy", -120}}},
        {GsInputType::MouseButtonAt, {{"button", 1}, {"pressed", true}, {"x", 0.5 * 65535}, {"y", 1000}}},
        {GsInputType::MouseButtonAt, {{"button", 1}, {"pressed", false}, {"x", 0.5 * 65535}, {"y", 1000}}},
        {GsInputType::Text, {{"text", longText}}},
    };
    // Each input is acknowledged before the next is sent, so a failure points at the type printed
    // with it.
    for (const auto& [type, fields] : inputs) {
        const auto sent = parts->trySendInput(type, fields);
        // The three parts guard the dereferences below: there is a result, it was sent, and it
        // carries an acknowledgement to wait for.
        ASSERT_TRUE(sent && sent->sent && sent->acknowledgement);
        ASSERT_TRUE(waitUntil([&] { return sent->acknowledgement->isSettled(); })) << static_cast<int>(type);
        EXPECT_TRUE(*sent->acknowledgement->value()) << static_cast<int>(type);
    }

    // The inputs above have raised the count too, so the heartbeat is measured from here and not
    // from zero.
    const int beforeHeartbeat = taken;
    clock.advance(1s);
    EXPECT_TRUE(waitUntil([&] { return taken > beforeHeartbeat; })) << "the heartbeat";
    clock.advance(2s);
    const testing::TaskProbe<std::optional<GameStreamIdrDispatch>> idr(session.requestIdr(QStringLiteral("test")));
    // A key frame that the session asked for itself meanwhile (a frame lost, or handed off late, on a
    // busy machine) defers this request to the end of the scheduler's interval.
    if (!idr.settled()) clock.advance(GameStreamIdrRequestScheduler<GameStreamIdrDispatch>::kMinimumInterval);
    // Two waits follow one another: the request settles when it has been dispatched, and its
    // `acknowledged` settles later, when the host has answered.
    ASSERT_TRUE(waitUntil([&] { return idr.settled(); }));
    ASSERT_TRUE(idr.value().has_value());
    ASSERT_TRUE(waitUntil([&] { return idr.value()->acknowledged->isSettled(); }));
    EXPECT_TRUE(*idr.value()->acknowledged->value());

    const testing::TaskProbe<> disconnecting(session.disconnect());
    ASSERT_TRUE(driveUntil(clock, [&] { return disconnecting.settled(); }));
    EXPECT_EQ(session.state().status, GsSessionStatus::Disconnected);
}

TEST_F(GameStreamNativeHostTest, TheHostCommitsAQualityChangeAtTheRateItsEncoderNowRuns) {
    const auto parts = std::make_shared<GameStreamMediaSession>(GameStreamMediaServices{clock, work, {}});
    GameStreamSessionNotifier& session = newSession(pin, parts);
    const testing::TaskProbe<bool> connecting(session.connect(request));
    ASSERT_TRUE(driveUntil(clock, [&] { return connecting.settled(); }));
    ASSERT_TRUE(connecting.value()) << session.state().errorMessage.value_or(QString()).toStdString();
    ASSERT_EQ(session.negotiatedQuality().protocol, 3);
    // Before a change is committed, the current rate is the one the launch asked for.
    EXPECT_EQ(session.currentBitrateKbps(), request.initialBitrateKbps);

    // Asks for 3000 kbps and 30 frames per second; height 0 asks for the launched height.
    const testing::TaskProbe<std::optional<bool>> changing(session.requestQualityChange(3000, 30, 0));
    ASSERT_TRUE(driveUntil(clock, [&] { return changing.settled(); }));
    // The result is an optional, so comparing with true fails on a refusal and on a missing answer
    // alike.
    EXPECT_EQ(changing.value(), true) << "committed by the host after its encoder was reconfigured";
    EXPECT_EQ(session.currentBitrateKbps(), 3000);
    EXPECT_EQ(session.targetBitrateKbps(), 3000);
    EXPECT_EQ(parts->qualityFigures().currentFps, 30);

    const testing::TaskProbe<> disconnecting(session.disconnect());
    ASSERT_TRUE(driveUntil(clock, [&] { return disconnecting.settled(); }));
}

TEST_F(GameStreamNativeHostTest, TheHostsAudioArrivesOpenedAndInSequence) {
    const auto parts = std::make_shared<GameStreamMediaSession>(GameStreamMediaServices{clock, work, {}});
    GameStreamSessionNotifier& session = newSession(pin, parts);
    std::vector<std::vector<std::uint8_t>> packets;
    // Installed before connecting, so that the stream's first packets are collected too. The
    // callback copies the bytes because a span does not own what it points to.
    ASSERT_TRUE(
        session.configureAudioDecoder(std::make_shared<const std::function<void(std::span<const std::uint8_t>)>>(
            [&packets](std::span<const std::uint8_t> packet) { packets.emplace_back(packet.begin(), packet.end()); })));
    const testing::TaskProbe<bool> connecting(session.connect(request));
    ASSERT_TRUE(driveUntil(clock, [&] { return connecting.settled(); }));
    ASSERT_TRUE(connecting.value()) << session.state().errorMessage.value_or(QString()).toStdString();

    // The synthetic display's audio is silence, encoded all the same: 20 ms Opus packets.
    constexpr std::size_t kPackets = 25;
    // 25 packets of 20 ms are half a second of sound. The long limit leaves room for a slow
    // machine, as this host runs in real time and not on the fake clock.
    ASSERT_TRUE(waitUntil([&] { return packets.size() >= kPackets; }, 20s)) << packets.size() << " packets";
    for (const auto& packet : packets) {
        ASSERT_FALSE(packet.empty());
        // At 48 kHz, 20 ms are 48000 * 0.02 = 960 samples per channel. Opus returns a negative
        // number for a packet it cannot read, so a damaged one fails here as well.
        EXPECT_EQ(opus_packet_get_nb_samples(packet.data(), opus_int32(packet.size()), 48'000), 960);
    }
    const auto& counters = parts->receptionCounters();
    // A lower bound only, since the host may have sent more than the wait asked for.
    EXPECT_GE(counters.packetsReceived, std::int64_t(kPackets));
    EXPECT_EQ(counters.packetsLost, 0) << "loopback loses nothing";

    const testing::TaskProbe<> disconnecting(session.disconnect());
    ASSERT_TRUE(driveUntil(clock, [&] { return disconnecting.settled(); }));
    EXPECT_EQ(parts->receptionCounters().packetsReceived, 0) << "a session reset clears the counters";
}

}  // namespace
}  // namespace lumaris::app
