/*
 * Takes GameStreamMediaSession through its life: the media-ready exchange, the choice between
 * candidates, the punching of the media paths, input, audio, native video, key-frame requests and
 * the end. The fixture owns the clock, the keys and the session, and a test makes host doubles
 * with the same keys so that both ends can read each other. Tests about the opening go through it
 * step by step, while openTowards does it in one call for those that start from an open stream.
 * Looking at a port removes what has arrived, so each count covers only what came since the last
 * look.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "await_task.hpp"
#include "control_host_double.hpp"
#include "coturn_stun_server.hpp"
#include "engine/engine_host.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "gamestream/method_channel_native_video_backend.hpp"
#include "gamestream_audio_sealer.hpp"
#include "qt_printers.hpp"
#include "scripted_video_decoder.hpp"
#include "session_harness.hpp"
#include "session_log_capture.hpp"
#include "task_probe.hpp"

// The media side of a session against doubles of a host's control and media ports on loopback,
// where the test decides which datagrams the host answers. The clock moves only when the test
// moves it; the host's datagrams reach the session through the event loop.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::ControlHostDouble;
using testing::MediaPortDouble;
using testing::waitUntil;
using OpenProbe = testing::TaskProbe<std::expected<void, GameStreamError>>;

using HostDouble = testing::HostPortsDouble;

class GameStreamMediaSessionTest : public ::testing::Test {
protected:
    // The fixture lets go of its session before it waits for the tracked work to end, and the
    // sockets are deleted last, once that work has released them.
    void TearDown() override {
        media.reset();
        EXPECT_TRUE(testing::waitWithin(work->quiesce(), 5s));
        // The sockets the session let go are deleted on the loop, which may not turn again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // An empty target list is allowed: the session then derives the ports from httpsPort. The
    // hostRequest callback captures the fixture, so a stream must not be used after it.
    GameStreamLaunchedStream stream(std::vector<GameStreamUdpTarget> targets, bool race = false) {
        return {.hostAddress = QStringLiteral("127.0.0.1"),
                .httpsPort = 47989,
                .udpTargets = std::move(targets),
                .raceCandidates = race,
                .keys = keys,
                .hostSessionNumber = 77,
                .codec = GsVideoCodec::H264,
                .inputProtocolVersion = 1,
                .hostRequest = [this](GameStreamControlCall call) { return answerPunch(std::move(call)); }};
    }

    // The callback reads the field at each call, so a test can make an open session stale later by
    // clearing current.
    OpenProbe open(GameStreamLaunchedStream launched) {
        return OpenProbe(media->open(std::move(launched), [this] { return current; }));
    }

    // Records the request and answers it with the status set at that moment and an empty body. The
    // coroutine awaits nothing, so the answer is ready as soon as the request is made.
    QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>> answerPunch(GameStreamControlCall call) {
        punches.append(call);
        co_return PinnedNvHttpResponse{punchStatus, {}};
    }

    // The datagrams of `port` since the last look, with what the control double read.
    QList<ControlHostDouble::Datagram> controlOf(HostDouble& host) {
        const auto arrived = host.control.take();
        // Checked here so that every test that reads control datagrams through this helper also
        // verifies that they authenticate.
        for (const auto& datagram : arrived) EXPECT_TRUE(datagram.authentic);
        return arrived;
    }

    // Waits until the media-ready is answered and the path punched, then lets the punch passes run.
    void finishPunching(HostDouble& host, OpenProbe& opening) {
        // This wait consumes audio punches, so a test that counts them has to punch without this
        // helper.
        ASSERT_TRUE(waitUntil([&] { return !host.audio.take().isEmpty(); })) << "the first punch pass";
        // Three passes are made in all; 60 ms on the clock are enough for those after the first,
        // and for the opening to settle.
        clock.advance(60ms);
        ASSERT_TRUE(opening.settled());
    }

    // A session opened towards `host`, which acknowledged its media-ready at once.
    void openTowards(HostDouble& host, qint64 inputProtocolVersion = 1) {
        auto launched = stream({host.target()});
        launched.inputProtocolVersion = inputProtocolVersion;
        OpenProbe opening = open(std::move(launched));
        // With a single target the media-ready goes out during open() itself, so no wait is needed
        // before this look.
        const auto mediaReady = controlOf(host);
        ASSERT_EQ(mediaReady.size(), 1);
        host.control.acknowledge(mediaReady.first().sequence(), media->controlPort());
        finishPunching(host, opening);
        ASSERT_TRUE(opening.value().has_value()) << opening.value().error().message.toStdString();
        // Drops what the opening left behind, such as the initial key-frame request, so that a
        // test counts only its own datagrams.
        controlOf(host);
        host.video.take();
    }

    testing::FakeClock clock;
    GameStreamSessionKeys keys{testing::repeatedKey('v'), testing::repeatedKey('a'), testing::repeatedKey('i')};
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
    std::unique_ptr<testing::CoturnStunServer> stun;
    // Members are initialized in the order of their declaration, so the session has to stay below
    // the clock and the tracker that it is given. The last service is the STUN endpoint, for which
    // the return-path test builds sessions of its own.
    std::shared_ptr<GameStreamMediaSession> media = std::make_shared<GameStreamMediaSession>(
        GameStreamMediaServices{clock, work, {QStringLiteral("127.0.0.1"), 9}});
    bool current = true;
    int punchStatus = 200;
    QList<GameStreamControlCall> punches;
};

TEST_F(GameStreamMediaSessionTest, MediaReadyIsResentUntilAcknowledgedAndThenThePathIsPunched) {
    testing::SessionLogCapture log;
    HostDouble host(keys);
    OpenProbe opening = open(stream({host.target()}));
    ASSERT_TRUE(media->committedTarget().has_value()) << "a single target is committed before media-ready";

    QList<std::chrono::milliseconds> sent;
    // The first round looks before any time has passed. The gaps between the copies then double,
    // 30, 60 and 120 ms, which puts them at 0, 30, 90 and 210 ms.
    for (auto elapsed = 0ms; elapsed <= 210ms; elapsed += 10ms) {
        if (elapsed > 0ms) clock.advance(10ms);
        for (const auto& datagram : controlOf(host)) {
            // A resent media-ready keeps sequence 0, so a single acknowledgement of 0 answers all
            // four copies.
            EXPECT_EQ(datagram.plaintext, testing::controlPlaintext(0, 0));
            sent.append(elapsed);
        }
    }
    EXPECT_EQ(sent, (QList<std::chrono::milliseconds>{0ms, 30ms, 90ms, 210ms})) << "the host dropped the first three";
    host.control.acknowledge(0, media->controlPort());
    // Video is read by the receive worker, which punches three times from its own socket.
    QList<QByteArray> videoPunches;
    // The punches are added up across turns of the loop, because each look empties the port and a
    // count per look could miss the total.
    const auto punchesReach = [&](qsizetype count) {
        return waitUntil([&] {
            videoPunches += host.video.take();
            return videoPunches.size() >= count;
        });
    };
    ASSERT_TRUE(punchesReach(1));
    clock.advance(60ms);
    ASSERT_TRUE(opening.settled());
    ASSERT_TRUE(opening.value().has_value()) << opening.value().error().message.toStdString();
    EXPECT_TRUE(media->videoByWorker());

    ASSERT_TRUE(punchesReach(3));
    EXPECT_EQ(videoPunches, QList<QByteArray>(3, QByteArray::fromHex("004d000000")));
    EXPECT_EQ(host.audio.take(), QList<QByteArray>(3, QByteArray::fromHex("004d000000"))) << "three passes";
    // One datagram means that the media-ready is no longer resent after its acknowledgement. The
    // key-frame request takes the next sequence, 1.
    const auto afterwards = controlOf(host);
    ASSERT_EQ(afterwards.size(), 1);
    EXPECT_EQ(afterwards.first().plaintext, testing::controlPlaintext(2, 1)) << "a key frame for the new path";
    EXPECT_TRUE(log.contains(QStringLiteral("INFO Requested IDR frame (initial media path synchronization)")));
    EXPECT_TRUE(log.lines()
                    .filter(QStringLiteral("INFO UDP sockets initialized (target=127.0.0.1:%1/%2/%3, receive "
                                           "buffers: video=")
                                .arg(host.video.port())
                                .arg(host.audio.port())
                                .arg(host.control.port()))
                    .size() == 1)
        << log.lines().join(u'\n').toStdString();

    clock.advance(15s);
    EXPECT_EQ(host.audio.take(), QList<QByteArray>{QByteArray::fromHex("004d000000")}) << "the keep-alive";
    // Without this the three punches of the opening would already satisfy the next wait.
    videoPunches.clear();
    EXPECT_TRUE(punchesReach(3)) << "the keep-alive has the worker punch";
    // Whatever the 15 seconds brought to the control port is dropped, so that the terminate
    // message can be counted alone.
    controlOf(host);

    // The clock stands still from here on, so the 150 ms cannot run out before the acknowledgement
    // arrives.
    const testing::TaskProbe<bool> terminating(media->terminate(150ms));
    const auto terminate = controlOf(host);
    ASSERT_EQ(terminate.size(), 1);
    EXPECT_EQ(terminate.first().type(), 5);
    host.control.acknowledge(terminate.first().sequence(), media->controlPort());
    ASSERT_TRUE(waitUntil([&] { return terminating.settled(); }));
    EXPECT_TRUE(terminating.value());
}

// Both candidates get a media-ready at once, and no target is committed until one of them answers
// properly.
TEST_F(GameStreamMediaSessionTest, ARaceCommitsTheCandidateWhoseAcknowledgementAuthenticates) {
    HostDouble first(keys);
    HostDouble second(keys, QStringLiteral("127.0.0.2"));
    OpenProbe opening = open(stream({first.target(), second.target()}, true));
    EXPECT_FALSE(media->committedTarget().has_value());
    ASSERT_EQ(controlOf(first).size(), 1);
    ASSERT_EQ(controlOf(second).size(), 1);

    // Neither of these two may win the race: sequence 7 was never sent, and the second
    // acknowledgement does not authenticate. If either counted, the first host would be committed
    // before the valid answer of the second.
    first.control.acknowledge(7, media->controlPort());
    first.control.acknowledge(0, media->controlPort(), false);
    second.control.acknowledge(0, media->controlPort());
    finishPunching(second, opening);
    ASSERT_TRUE(opening.value().has_value()) << opening.value().error().message.toStdString();
    ASSERT_TRUE(media->committedTarget().has_value());
    EXPECT_EQ(media->committedTarget()->host, QHostAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(media->committedTarget()->controlPort, second.control.port());
    EXPECT_TRUE(first.audio.take().isEmpty()) << "the losing candidate is not punched";
}

// No double is made, so nothing ever answers. With no targets given, the ports follow from the
// HTTPS port: 48989 + 9 is video, + 10 control and + 11 audio.
TEST_F(GameStreamMediaSessionTest, AControlPathTheHostNeverAcknowledgesFailsTheSetup) {
    auto launched = stream({});
    launched.httpsPort = 48989;
    OpenProbe opening = open(std::move(launched));
    ASSERT_TRUE(media->committedTarget().has_value());
    EXPECT_EQ(media->committedTarget()->host, QHostAddress(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(media->committedTarget()->videoPort, 48998) << "the ports of the HTTPS port's block";
    EXPECT_EQ(media->committedTarget()->audioPort, 49000);
    EXPECT_EQ(media->committedTarget()->controlPort, 48999);
    // Pins the limit from both sides: still open at 2490 ms, failed at 2500 ms.
    clock.advance(2490ms);
    EXPECT_FALSE(opening.settled());
    clock.advance(10ms);
    ASSERT_TRUE(opening.settled());
    ASSERT_FALSE(opening.value().has_value());
    EXPECT_EQ(opening.value().error().message,
              QStringLiteral("GameStream authenticated control path was not acknowledged"));
}

TEST_F(GameStreamMediaSessionTest, AReturnPathTheHostOpensEarnsOneMoreMediaReady) {
    stun = testing::CoturnStunServer::start();
    if (!stun) GTEST_SKIP() << "turnserver is not installed";
    // One round has the host accept the punch request, the other has it refuse. Each gets a new
    // session, while the work tracker is shared, so TearDown waits for the work of both.
    for (const int status : {200, 403}) {
        testing::SessionLogCapture log;
        media = std::make_shared<GameStreamMediaSession>(
            GameStreamMediaServices{clock, work, {QStringLiteral("127.0.0.1"), stun->port()}});
        punchStatus = status;
        punches.clear();
        HostDouble host(keys);
        auto launched = stream({host.target()}, true);
        // A public host: its viewer shares the endpoints that the STUN server sees.
        launched.hostAddress = QStringLiteral("203.0.113.7");
        OpenProbe opening = open(std::move(launched));
        ASSERT_EQ(controlOf(host).size(), 1);
        ASSERT_TRUE(waitUntil([&] { return punches.size() == 1; })) << status;
        // The STUN server runs on loopback with no address translation in between, so the
        // endpoints it reports are the sockets' own ports.
        const QString local = QStringLiteral("127.0.0.1:%1");
        EXPECT_EQ(punches.first().path, QStringLiteral("/punch"));
        EXPECT_EQ(punches.first().parameters,
                  (GameStreamControlQuery{{"punchvideo", local.arg(media->videoPort())},
                                          {"punchaudio", local.arg(media->audioPort())},
                                          {"punchcontrol", local.arg(media->controlPort())}}));
        EXPECT_TRUE(log.contains(
            QStringLiteral("INFO Viewer reflexive endpoints: %1, %2, %3")
                .arg(local.arg(media->videoPort()), local.arg(media->audioPort()), local.arg(media->controlPort()))));

        // The sequence whose acknowledgement completes the opening: 0 for the first media-ready, 1
        // once a second one has been sent.
        std::uint32_t answered = 0;
        if (status == 200) {
            EXPECT_TRUE(log.contains(QStringLiteral("INFO Host accepted the return-path punch request")));
            const auto resent = controlOf(host);
            ASSERT_EQ(resent.size(), 1) << "one more media-ready";
            EXPECT_EQ(resent.first().plaintext, testing::controlPlaintext(0, 1)) << "with a sequence of its own";
            // A late answer to the first media-ready arrives just before the answer to the second
            // and must not upset the opening.
            host.control.acknowledge(0, media->controlPort());
            answered = 1;
        } else {
            // A refusal does not end the setup: the first media-ready still stands, and the
            // acknowledgement of sequence 0 below completes it.
            EXPECT_TRUE(log.contains(QStringLiteral("INFO Host did not accept the punch request (403)")));
            EXPECT_TRUE(controlOf(host).isEmpty());
        }
        host.control.acknowledge(answered, media->controlPort());
        finishPunching(host, opening);
        ASSERT_TRUE(opening.value().has_value()) << status << ": " << opening.value().error().message.toStdString();
        EXPECT_EQ(media->committedTarget()->controlPort, host.control.port());
    }
}

TEST_F(GameStreamMediaSessionTest, InputGoesOutByteForByteAndSupersedesByTheHostsProtocol) {
    for (const qint64 version : {1, 2}) {
        media = std::make_shared<GameStreamMediaSession>(GameStreamMediaServices{clock, work, {}});
        HostDouble host(keys);
        // A fatal assertion inside openTowards returns from the helper only; this wrapper ends the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(openTowards(host, version));
        const auto down = media->trySendInput(GsInputType::KeyDown, {{"keyCode", 30}, {"modifiers", 2}});
        const auto up = media->trySendInput(GsInputType::KeyUp, {{"keyCode", 30}});
        const auto moved = media->trySendInput(GsInputType::MouseMove, {{"dx", 3}, {"dy", -2}});
        ASSERT_TRUE(down && up && moved);
        EXPECT_TRUE(down->sent && up->sent && moved->sent);
        EXPECT_EQ(moved->acknowledgement, nullptr) << "pointer moves are not resent";
        const auto wire = controlOf(host);
        ASSERT_EQ(wire.size(), 3);
        // The opening used sequences 0 and 1, so the key down is 2, in four little-endian bytes
        // after the type. Key code 30 follows as 1e00 and the modifiers as 0200. In the pointer
        // move below, -2 is written as feff, its 16-bit two's complement.
        EXPECT_EQ(wire[0].plaintext.toHex(), QByteArray("0102000000041e000200"));
        EXPECT_EQ(wire[1].plaintext.toHex(), QByteArray("0103000000051e000000"));
        EXPECT_EQ(wire[2].plaintext.toHex(), QByteArray("0104000000010300feff"));
        // Both events are about key 30. Under version 1 the key up settles the key down's
        // acknowledgement with false at once; under version 2 the key down goes on waiting for its
        // own.
        if (version == 1) {
            EXPECT_EQ(down->acknowledgement->value(), false) << "superseded by the key up";
        } else {
            EXPECT_FALSE(down->acknowledgement->isSettled());
        }
        // Sequence 3 is the key up.
        host.control.acknowledge(3, media->controlPort());
        ASSERT_TRUE(waitUntil([&] { return up->acknowledgement->isSettled(); }));
        EXPECT_EQ(up->acknowledgement->value(), true);
        EXPECT_EQ(media->inputCapabilityLevel(), version) << "the host's level for the open stream";

        // The pressed field is left out on purpose: input that lacks a required field comes back
        // as an error that names it.
        const auto refused = media->trySendInput(GsInputType::MouseButton, {{"button", 1}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, QStringLiteral("pressed: is required"));

        ASSERT_TRUE(testing::waitWithin(media->close()));
        EXPECT_EQ(media->inputCapabilityLevel(), std::nullopt) << "no stream, no level";
    }
}

// A host that floods a port gets one pass of 256 datagrams at a time: what came meanwhile on the
// loop runs between the passes.
TEST_F(GameStreamMediaSessionTest, AFloodedPortIsReadInPassesThatLetTheLoopTurn) {
    HostDouble host(keys);
    ASSERT_NO_FATAL_FAILURE(openTowards(host));
    int packets = 0;
    std::optional<int> atTheNextTurn;
    media->setAudioDecoder(
        std::make_shared<const std::function<void(std::span<const std::uint8_t>)>>([&](std::span<const std::uint8_t>) {
            // The timer is started by the first packet and fires when the loop turns next, so it
            // records how many packets were read before other work got its chance.
            if (packets++ == 0) QTimer::singleShot(0, [&] { atTheNextTurn = packets; });
        }));
    // 600 is two full passes of 256 and 88 more, so a turn after the first or the second pass, at
    // 256 or 512, still falls short of the total.
    constexpr int kFlood = 600;
    for (int sequence = 0; sequence < kFlood; ++sequence) {
        host.audio.send(testing::sealGameStreamAudio(std::uint16_t(sequence), std::uint32_t(sequence) * 480,
                                                     std::vector<std::uint8_t>(40, 1), keys),
                        media->audioPort());
    }
    ASSERT_TRUE(waitUntil([&] { return packets == kFlood; })) << packets << " packets";
    // Qt may start a pass of its own before the timer, so the turn can come after one or two.
    ASSERT_TRUE(atTheNextTurn.has_value());
    EXPECT_LT(*atTheNextTurn, kFlood);
    EXPECT_EQ(*atTheNextTurn % 256, 0) << *atTheNextTurn;
}

// The program's native receiver reads the stream; a snapshot whose counters went back cannot be
// measured against, and fails the native path at once rather than having every later snapshot,
// key-frame requests included, refused.
TEST_F(GameStreamMediaSessionTest, NativeCountersThatGoBackFailTheNativePath) {
    engine::EngineHost engineHost{engine::EngineProject()};
    testing::ScriptedVideoDecoder program{engineHost.hostMessenger()};
    // The answers have to be in place before the backend is initialized and the stream opened,
    // since those steps make the calls.
    program.answers.insert_or_assign("startNativeReceiver", engine::MethodResult::success(engine::ValueMap{
                                                                {"started", true}, {"receiverToken", "x"}}));
    program.answers.insert_or_assign("stopNativeReceiver", engine::MethodResult::success());
    program.answers.insert_or_assign("punchNativeReceiver",
                                     engine::MethodResult::success(engine::ValueMap{{"ok", true}}));
    const auto native = MethodChannelNativeVideoBackend::create(engineHost.appMessenger(), {}, clock);
    // A timeout gives an empty optional; value_or turns it into an error, so the assertion catches
    // both a late and a failed initialization.
    ASSERT_TRUE(testing::waitWithin(native->initialize(1280, 720, 60)).value_or(std::unexpected(GameStreamError{})));
    QStringList failures;
    native->onNativeFailure = [&](const QString& text) { failures.append(text); };
    // Set before the opening, so that the stream's video goes to the native receiver instead of
    // the worker.
    media->setNativeVideoReceiver(native);
    HostDouble host(keys);
    ASSERT_NO_FATAL_FAILURE(openTowards(host));
    ASSERT_TRUE(media->videoByNativeReceiver());

    const auto started =
        std::ranges::find(program.calls, std::string("startNativeReceiver"), &engine::MethodCall::method);
    ASSERT_NE(started, program.calls.end());
    // The token is taken from the recorded call, so that the progress events carry the one the
    // backend itself handed out.
    const engine::Value token = started->arguments.get("receiverToken");
    // All counters are sent as zero except packetsLost, so this is the one that can go back.
    const auto progress = [&](std::int64_t packetsLost) {
        engine::ValueMap receiver;
        for (const auto name : GameStreamNativeVideoSnapshot::kCounterNames)
            receiver.set(std::string(name), engine::Value(std::int64_t{0}));
        receiver.set("packetsLost", engine::Value(packetsLost));
        receiver.set("lastFrameIndex", engine::Value(std::int64_t{-1}));
        receiver.set("lastKeyframeIndex", engine::Value(std::int64_t{-1}));
        receiver.set("stopped", engine::Value(false));
        program.sendEvent("nativeVideoProgress", engine::ValueMap{{"receiverToken", token}, {"receiver", receiver}});
    };
    // The first snapshot is what the next ones are measured against.
    progress(2);
    progress(5);
    // Measured against the first snapshot: 5 - 2 = 3.
    EXPECT_EQ(media->receptionCounters().packetsLost, 3);
    EXPECT_TRUE(failures.isEmpty());
    // 3 is still above the first snapshot's 2 but below the last one's 5: a snapshot must not fall
    // behind the one before it.
    progress(3);
    EXPECT_EQ(failures, QStringList{QStringLiteral("Invalid native video progress: Native video counters regressed")});
    EXPECT_EQ(media->receptionCounters().packetsLost, 3);
    // The backend has to be closed, detached and disposed of here, because engineHost and program
    // are locals that are gone before TearDown runs.
    ASSERT_TRUE(testing::waitWithin(media->close()));
    media->setNativeVideoReceiver(nullptr);
    EXPECT_TRUE(testing::waitWithin(native->dispose()));
}

TEST_F(GameStreamMediaSessionTest, ReleasingHeldInputWaitsForEveryAcknowledgement) {
    HostDouble host(keys);
    ASSERT_NO_FATAL_FAILURE(openTowards(host));
    // Nothing held means nothing to wait for: the release succeeds at once and sends no datagram.
    const testing::TaskProbe<bool> nothing(media->releaseInput({}));
    ASSERT_TRUE(nothing.settled());
    EXPECT_TRUE(nothing.value());
    EXPECT_TRUE(controlOf(host).isEmpty());

    const GsHeldInput held{.gamepadButtons = {{1, 4}}, .mouseButtons = {0}, .keyCodes = {30}};
    const testing::TaskProbe<bool> released(media->releaseInput(held));
    const auto releases = controlOf(host);
    // The order on the wire is mouse, keys, gamepad, whatever the order of the fields. mid(5)
    // skips the type byte and the four bytes of the sequence, which leaves the input itself.
    ASSERT_EQ(releases.size(), 3);
    EXPECT_EQ(releases[0].plaintext.mid(5).toHex(), QByteArray("020000")) << "the mouse button";
    EXPECT_EQ(releases[1].plaintext.mid(5).toHex(), QByteArray("051e000000")) << "the key";
    EXPECT_EQ(releases[2].plaintext.mid(5).toHex(), QByteArray("1002010400")) << "the gamepad button";
    for (const auto& release : releases) host.control.acknowledge(release.sequence(), media->controlPort());
    ASSERT_TRUE(waitUntil([&] { return released.settled(); }));
    EXPECT_TRUE(released.value());

    // An unanswered release gives up with false after 2500 ms, so a silent host cannot hold up the
    // caller for good.
    const testing::TaskProbe<bool> unanswered(media->releaseInput({.mouseButtons = {1}}));
    clock.advance(2490ms);
    EXPECT_FALSE(unanswered.settled());
    clock.advance(10ms);
    ASSERT_TRUE(unanswered.settled());
    EXPECT_FALSE(unanswered.value());
}

// A key-frame request too soon after the last one is put off rather than sent. When its time comes
// it has to ask again whether the session is still current, and it settles empty if not.
TEST_F(GameStreamMediaSessionTest, AKeyFrameRequestDeferredPastItsSessionSendsNothing) {
    HostDouble host(keys);
    ASSERT_NO_FATAL_FAILURE(openTowards(host));
    const testing::TaskProbe<std::optional<GameStreamIdrDispatch>> deferred(media->requestIdr(QStringLiteral("stall")));
    EXPECT_FALSE(deferred.settled()) << "within two seconds of the initial request";
    current = false;
    clock.advance(2s);
    ASSERT_TRUE(deferred.settled());
    EXPECT_FALSE(deferred.value().has_value());
    for (const auto& datagram : controlOf(host)) {
        // The initial request was never acknowledged, so copies of it with sequence 1 may still
        // arrive. A new request would carry a later sequence.
        EXPECT_TRUE(datagram.type() != 2 || datagram.sequence() == 1) << "only the initial request is resent";
    }
}

}  // namespace
}  // namespace lumaris::app
