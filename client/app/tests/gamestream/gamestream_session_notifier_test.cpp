/*
 * Runs one GameStream session against a scripted host double and a recording media double, and
 * compares the session's state, the host's request list, the media calls and the log. The fixture
 * starts the harness first, so each test begins with a session that is ready to connect. Tests
 * that must catch the session halfway hold back the /launch answer, wait until that request has
 * arrived, act on the session and then release the answer. After a disconnect the decoder has to
 * be configured again before the next connect can succeed.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "await_task.hpp"
#include "qt_printers.hpp"
#include "session_harness.hpp"
#include "session_log_capture.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::waitWithin;
using Status = GsSessionStatus;
using ConnectProbe = testing::TaskProbe<bool>;

// The clock and the log capture are declared before the harness, which holds on to the clock.
// Members are destroyed in reverse order, so both outlast the harness and whatever it does while
// shutting down.
class GameStreamSessionNotifierTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a harness that
    // did not start.
    void SetUp() override { ASSERT_TRUE(harness.start()); }

    // Dereferences the harness's pointer on each call, so it must not be used once a test has
    // reset harness.session.
    GameStreamSessionNotifier& session() { return *harness.session; }
    // Counts requests when they arrive, not when they are answered: a held /launch already counts
    // as 1.
    qsizetype requests(const QString& path) const { return harness.host.requestsFor(path).size(); }

    testing::FakeClock clock;
    testing::SessionLogCapture log;
    testing::SessionHarness harness{clock};
};

// The request asks for 1920x1080, but the host's launch reply says 2560x1440 and the state takes
// the host's size. The launch query further down still shows the requested mode.
TEST_F(GameStreamSessionNotifierTest, AStartReadsTheHostLaunchesAndHandsTheStreamToItsMedia) {
    EXPECT_EQ(harness.connect(), true);

    const GsSessionState& state = session().state();
    EXPECT_EQ(state.status, Status::Streaming);
    EXPECT_EQ(state.errorMessage, std::nullopt);
    EXPECT_EQ(state.serverName, QStringLiteral("Studio"));
    EXPECT_EQ(state.encoderName, QStringLiteral("libx265"));
    EXPECT_EQ(state.videoCodec, GsVideoCodec::H265);
    EXPECT_EQ(state.decodableVideoCodecs, (GsVideoCodecSet{GsVideoCodec::H264, GsVideoCodec::H265}));
    EXPECT_EQ(state.width, 2560) << "the host's launch size";
    EXPECT_EQ(state.height, 1440);
    // The list starts with Disconnected, the status from before the connect, so a start adds three
    // entries to it.
    EXPECT_EQ(harness.statuses,
              (QList<Status>{Status::Disconnected, Status::Connecting, Status::Launching, Status::Streaming}));

    ASSERT_EQ(harness.host.requests().size(), 2);
    EXPECT_EQ(harness.host.requests()[0].path, QStringLiteral("/serverinfo"));
    EXPECT_EQ(harness.host.requests()[0].query,
              QStringLiteral("uniqueid=viewer-1&hostid=host-1&launch_token=") + testing::kLaunchToken);
    EXPECT_EQ(harness.host.requests()[1].path, QStringLiteral("/launch"));
    // The query is compared as one whole string, so the order of the parameters is checked along
    // with their values. Adding or moving a launch parameter means changing this text.
    EXPECT_EQ(harness.host.requests()[1].query,
              QStringLiteral("uniqueid=viewer-1&hostid=host-1&launch_token=") + testing::kLaunchToken +
                  QStringLiteral("&appid=1&mode=1920x1080x60&bitrate=10000&codec=256&localAudioPlayMode=0"
                                 "&surroundAudioInfo=0&fec=1&fecmb=1&cursorprotocol=1&localcursor=0"
                                 "&qualityprotocol=3&qualitydimensions=1"));

    ASSERT_TRUE(harness.media->opened.has_value());
    const GameStreamLaunchedStream& stream = *harness.media->opened;
    EXPECT_EQ(stream.hostAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(stream.httpsPort, harness.host.port());
    EXPECT_EQ(stream.codec, GsVideoCodec::H265);
    EXPECT_EQ(stream.hostSessionNumber, 77);
    EXPECT_EQ(stream.keys.sessionKey, testing::repeatedKey('v'));
    EXPECT_EQ(stream.keys.audioKey, testing::repeatedKey('a'));
    EXPECT_EQ(stream.keys.iv, testing::repeatedKey('i'));
    ASSERT_TRUE(session().sessionKeys().has_value());
    EXPECT_EQ(session().sessionKeys()->sessionKey, testing::repeatedKey('v'));
    EXPECT_EQ(session().negotiatedQuality().protocol, 3);
    EXPECT_TRUE(session().negotiatedQuality().dimensions);
    // Cuts off the calls made before "open"; from there on, the media must see the opening and
    // then the start of streaming, and nothing else.
    EXPECT_EQ(harness.media->calls.mid(harness.media->calls.indexOf(QStringLiteral("open"))),
              QStringList({"open", "startStreaming"}));
    // The media was handed a callable that tells whether its streaming steps still belong to the
    // current session. It turns false after a disconnect.
    EXPECT_TRUE(harness.media->streamingCurrency());

    const QStringList lines = log.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("INFO Connected to Studio"))) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(
        lines.contains(QStringLiteral("INFO Stream launched successfully with h265 2560x1440@60 (inherited "
                                      "from the active host stream) (quality-control v3)")));
    EXPECT_TRUE(lines.contains(QStringLiteral("INFO GameStream session started")));

    // A session that streams with its receivers in place answers at once, without traffic.
    EXPECT_EQ(harness.connect(), true);
    EXPECT_EQ(harness.host.requests().size(), 2);
}

TEST_F(GameStreamSessionNotifierTest, AStartInFlightIsJoined) {
    // The third value, true, holds the answer back until release(), which keeps the start in its
    // Launching phase.
    harness.host.answer(QStringLiteral("/launch"), {200, testing::launchReply(), true});
    // Both connects are issued before the test waits for anything, so the second one finds the
    // first still under way.
    const ConnectProbe first(session().connect(testing::connectRequest()));
    const ConnectProbe second(session().connect(testing::connectRequest()));
    ASSERT_TRUE(waitUntil([&] { return requests(QStringLiteral("/launch")) == 1; }));
    EXPECT_EQ(session().state().status, Status::Launching);
    harness.host.release();
    ASSERT_TRUE(waitUntil([&] { return first.settled() && second.settled(); }));
    // Both callers get the result of the single start: one /serverinfo and one /launch serve the
    // two of them.
    EXPECT_TRUE(first.value());
    EXPECT_TRUE(second.value());
    EXPECT_EQ(requests(QStringLiteral("/serverinfo")), 1);
    EXPECT_EQ(requests(QStringLiteral("/launch")), 1);
}

TEST_F(GameStreamSessionNotifierTest, ServerInformationIsReadOncePerCapability) {
    ASSERT_EQ(harness.connect(), true);
    ASSERT_TRUE(waitWithin(session().disconnect()));
    // The next reply names H.264, the only codec that the decoder configured on the following line
    // accepts.
    harness.host.answer(QStringLiteral("/launch"), {200, testing::launchReply(QStringLiteral("<codec>h264</codec>"))});
    ASSERT_TRUE(session().configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264}).has_value());
    ASSERT_EQ(harness.connect(), true);
    EXPECT_EQ(requests(QStringLiteral("/serverinfo")), 1);
    // Only the server information is reused. Each new session still sends its own launch.
    EXPECT_EQ(requests(QStringLiteral("/launch")), 2);
    EXPECT_EQ(session().state().videoCodec, GsVideoCodec::H264) << "the decoder now takes H.264 only";

    ASSERT_TRUE(waitWithin(session().disconnect()));
    // Installing an endpoint again discards the server information already read, so the count goes
    // from 1 to 2. It has to happen after the disconnect, because the endpoint is refused while a
    // session runs.
    ASSERT_TRUE(session().setAuthenticatedEndpoint(harness.endpoint()).has_value());
    ASSERT_TRUE(session().configureVideoDecoder([](const GsVideoFrame&) {}, {GsVideoCodec::H264}).has_value());
    ASSERT_EQ(harness.connect(), true);
    EXPECT_EQ(requests(QStringLiteral("/serverinfo")), 2) << "a new capability reads it again";
}

TEST_F(GameStreamSessionNotifierTest, ADisconnectReportsDownAndKeepsTheLastSessionsValues) {
    ASSERT_EQ(harness.connect(), true);
    // Clears the calls of the start, so that the exact list compared below holds the disconnect's
    // calls alone.
    harness.media->calls.clear();
    ASSERT_TRUE(waitWithin(session().disconnect()));

    const GsSessionState& state = session().state();
    EXPECT_EQ(state.status, Status::Disconnected);
    // The server name and the picture size survive the disconnect, while the codec, the encoder
    // name and the decodable set are emptied.
    EXPECT_EQ(state.serverName, QStringLiteral("Studio"));
    EXPECT_EQ(state.width, 2560);
    EXPECT_EQ(state.height, 1440);
    EXPECT_EQ(state.videoCodec, std::nullopt);
    EXPECT_EQ(state.encoderName, QString());
    EXPECT_TRUE(state.decodableVideoCodecs.empty());
    EXPECT_EQ(harness.media->calls, QStringList({"dropDecoderConfiguration", "terminate", "close", "resetTracking"}));
    EXPECT_EQ(harness.media->terminateLimit, 150ms);
    EXPECT_FALSE(session().sessionKeys().has_value()) << "the keys are dropped with the session";
    EXPECT_FALSE(harness.media->streamingCurrency()) << "the streaming steps are no longer current";
    EXPECT_EQ(requests(QStringLiteral("/cancel")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("INFO GameStream session disconnected")));

    // An empty codec set is refused and installs nothing, which is why the connect below still
    // finds no decoder. error() may be read directly only because the call is known to fail.
    const auto refused = session().configureVideoDecoder([](const GsVideoFrame&) {}, {});
    EXPECT_EQ(refused.error().message,
              QStringLiteral("supportedCodecs: must contain at least one real decoder capability"));
    EXPECT_EQ(harness.connect(), false) << "no decoder is configured after a disconnect";
    EXPECT_EQ(session().state().errorMessage,
              QStringLiteral("No GameStream video decoder is configured; falling back instead of advertising decode "
                             "support"));
}

TEST_F(GameStreamSessionNotifierTest, ADisconnectDuringTheLaunchEndsTheStartAndCancelsAfterIt) {
    harness.host.answer(QStringLiteral("/launch"), {200, testing::launchReply(), true});
    const ConnectProbe start(session().connect(testing::connectRequest()));
    ASSERT_TRUE(waitUntil([&] { return requests(QStringLiteral("/launch")) == 1; }));
    // The disconnect begins while /launch is unanswered. The status turns to Disconnected at once,
    // but neither task can finish until the host replies.
    const testing::TaskProbe<> down(session().disconnect());
    ASSERT_TRUE(waitUntil([&] { return session().state().status == Status::Disconnected; }));
    EXPECT_FALSE(start.settled());
    EXPECT_FALSE(down.settled()) << "the disconnect waits for the start it superseded";
    EXPECT_EQ(requests(QStringLiteral("/cancel")), 0);

    harness.host.release();
    ASSERT_TRUE(waitUntil([&] { return start.settled() && down.settled(); }));
    EXPECT_FALSE(start.value());
    // The cancel goes out only after the launch has been answered, so it is the last request the
    // host sees.
    EXPECT_EQ(requests(QStringLiteral("/cancel")), 1);
    EXPECT_EQ(harness.host.requests().last().path, QStringLiteral("/cancel"));
    EXPECT_EQ(session().state().status, Status::Disconnected);
    // A start that was superseded returns false without leaving an error, unlike one that failed.
    EXPECT_EQ(session().state().errorMessage, std::nullopt);
    EXPECT_FALSE(harness.media->calls.contains(QStringLiteral("open")));
    EXPECT_FALSE(session().sessionKeys().has_value()) << "a superseded launch installs no keys";
}

TEST_F(GameStreamSessionNotifierTest, DisposalCancelsAtOnceAndAgainWhenTheLaunchAnswers) {
    harness.host.answer(QStringLiteral("/launch"), {200, testing::launchReply(), true});
    const ConnectProbe start(session().connect(testing::connectRequest()));
    ASSERT_TRUE(waitUntil([&] { return requests(QStringLiteral("/launch")) == 1; }));
    // A copy taken before disposal, so that a status reported later would show up as a difference.
    const QList<Status> before = harness.statuses;
    // Destroys the session while its start is still waiting for the host. From here on the test
    // may use only the harness, never session().
    harness.session.reset();
    ASSERT_TRUE(waitUntil([&] { return requests(QStringLiteral("/cancel")) == 1; }));
    EXPECT_GT(harness.work->inFlight(), 0u) << "the start and the cancels outlive the session, tracked";
    EXPECT_TRUE(harness.media->calls.contains(QStringLiteral("terminateOnce")));

    harness.host.release();
    // The first cancel was sent on disposal, before the host had answered the launch; the answer
    // triggers the second.
    ASSERT_TRUE(waitUntil([&] { return start.settled() && requests(QStringLiteral("/cancel")) == 2; }));
    EXPECT_FALSE(start.value());
    // Waits for the tracked work to finish before the statuses are compared, so that a late change
    // would still be caught.
    EXPECT_TRUE(waitWithin(harness.work->quiesce()));
    EXPECT_EQ(harness.statuses, before) << "nothing changes the state after disposal";
    EXPECT_FALSE(harness.media->calls.contains(QStringLiteral("open")));
}

}  // namespace
}  // namespace lumaris::app
