/*
 * Follows viewer input from the connection manager down to a scripted control path, which records
 * what arrives and lets the test choose the host's answers. A test first commits a connection,
 * then sends input or quality changes and reads the recorded requests back. Releases and quality
 * changes are answered later through held answers, so a test can change something while a request
 * is in flight or answer two of them out of order. Time passes only through the harness clock.
 */
#include <gtest/gtest.h>

#include "await_task.hpp"
#include "connection_harness.hpp"
#include "connection_printers.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

// The connection manager's input, release and quality calls on a committed GameStream connection,
// whose session's control path the test plays.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::kDevice;
using testing::kHost;
using testing::kSession;
using Input = testing::ScriptedControlMedia::Input;
using Quality = testing::ScriptedControlMedia::QualityRequest;

// A decoder that only learns the frame rate it is asked for.
class FrameRateBackend final : public GameStreamVideoBackend {
public:
    // The unnamed last argument is the starting frame rate, which is dropped here: `rates`
    // therefore holds later updates and not the 60 the adapter is initialised with.
    QCoro::Task<std::expected<GameStreamVideoSurface, GameStreamError>> initialize(int width, int height,
                                                                                   int) override {
        co_return GameStreamVideoSurface::create(1, width, height, {GsVideoCodec::H264}, false, false);
    }
    QCoro::Task<std::expected<GameStreamVideoSubmitResult, GameStreamError>> submit(GsVideoFrame, bool) override {
        co_return std::unexpected(GameStreamError::state(QStringLiteral("no frames in this test")));
    }
    std::expected<void, GameStreamError> updateFrameRate(int fps) override {
        rates.push_back(fps);
        return {};
    }
    QCoro::Task<std::expected<void, GameStreamError>> dispose() override {
        co_return std::expected<void, GameStreamError>();
    }

    std::vector<int> rates;
};

class GameStreamInputTest : public ::testing::Test {
protected:
    // The manager needs a viewer that is connected and registered before it can connect to a host.
    // Automatic answers to direct connects are switched off, so such a request would stay open
    // instead of succeeding unnoticed.
    void SetUp() override {
        ASSERT_TRUE(harness.start());
        harness.service->answerDirectConnects(false);
        ASSERT_TRUE(harness.connect(*harness.viewer));
        ASSERT_TRUE(harness.registerViewer(*harness.viewer));
    }

    void TearDown() override { media->stopHolding(); }

    // A GameStream connection committed on a session of `media`.
    void commit() {
        // The connect stays open until its start-up, the first one held and so at index 0, is
        // committed with a session. The probe is kept in a member because it has to outlive this
        // function. Tests wrap the call in ASSERT_NO_FATAL_FAILURE, since a failed ASSERT in here
        // ends this function alone and not the test.
        connected.emplace(harness.manager->connect({.deviceId = kDevice,
                                                    .codec = QStringLiteral("auto"),
                                                    .hostClientId = kHost,
                                                    .localIp = QStringLiteral("192.168.1.20"),
                                                    .gameStreamHostId = kHost,
                                                    .gameStreamSignalingSessionId = kSession},
                                                   ConnectionMode::GameStreamDirect));
        harness.startUp.commit(0, harness.gameStreamSession(QStringLiteral("192.168.1.20"), media), rates);
        ASSERT_TRUE(connected->settled() && connected->value());
    }

    ConnectionManagerNotifier& manager() { return *harness.manager; }

    testing::ConnectionHarness harness;
    testing::FixedRateFigures rates;
    // Shared with the committed session, so what the session sends can be read here and its
    // answers set here.
    std::shared_ptr<testing::ScriptedControlMedia> media = std::make_shared<testing::ScriptedControlMedia>();
    std::optional<testing::TaskProbe<bool>> connected;
};

TEST_F(GameStreamInputTest, InputGoesToTheStreamWithPositionsOnTheProtocolsScale) {
    EXPECT_FALSE(manager().sendGameStreamMouseAbsolute(0.5, 0.5)) << "no GameStream connection";
    ASSERT_NO_FATAL_FAILURE(commit());

    // A key meant for another host is refused and leaves no trace: it is missing from the recorded
    // inputs and from the release further down.
    EXPECT_FALSE(manager().sendGameStreamRawKey(QStringLiteral("another-host"), true, 0x1E));
    EXPECT_TRUE(manager().sendGameStreamRawKey(kHost, true, 0x1E));
    EXPECT_TRUE(manager().sendGameStreamMouseButton(1, true));
    // Positions are clamped to 0..1, then scaled by 65535 and rounded. 1.7 becomes 65535 and -0.2
    // becomes 0; in the next call 0.5 gives 32767.5, sent as 32768, and 0.25 gives 16383.75, sent
    // as 16384. Deltas and scroll steps go out unscaled.
    EXPECT_TRUE(manager().sendGameStreamMouseAbsolute(1.7, -0.2));
    EXPECT_TRUE(manager().sendGameStreamMouseAbsolute(0.5, 0.25));
    EXPECT_TRUE(manager().sendGameStreamMouseDelta(3.5, -2.0));
    EXPECT_TRUE(manager().sendGameStreamMouseScroll(0.0, -120.0));
    EXPECT_TRUE(manager().sendGameStreamText(QStringLiteral("한")));
    EXPECT_TRUE(manager().sendGameStreamGamepadEvent(
        {.gamepadId = 1, .eventType = QStringLiteral("button"), .button = 3, .pressed = true}));
    EXPECT_EQ(
        media->inputs,
        (QList<Input>{
            {GsInputType::KeyDown, {{"keyCode", 0x1E}, {"modifiers", 0}}},
            {GsInputType::MouseButton, {{"button", 1}, {"pressed", true}}},
            {GsInputType::MouseAbsolute, {{"x", 65535}, {"y", 0}}},
            {GsInputType::MouseAbsolute, {{"x", 32768}, {"y", 16384}}},
            {GsInputType::MouseMove, {{"dx", 3.5}, {"dy", -2.0}}},
            {GsInputType::MouseScroll2D, {{"dx", 0.0}, {"dy", -120.0}}},
            {GsInputType::Text, {{"text", QStringLiteral("한")}}},
            {GsInputType::GamepadState, {{"gamepadId", 1}, {"eventType", "button"}, {"button", 3}, {"pressed", true}}},
        }));

    // A button pressed at a position needs the host's input level 2; none counts as level 1.
    media->inputs.clear();
    for (const std::optional<qint64> level : {std::optional<qint64>(), std::optional<qint64>(1)}) {
        media->level = level;
        EXPECT_FALSE(manager().sendGameStreamMouseButtonAt(2, true, 0.5, 1.0));
    }
    // Refused means nothing at all was sent, not even the move or the plain press that a lower
    // level would understand.
    EXPECT_TRUE(media->inputs.isEmpty());
    media->level = 2;
    EXPECT_TRUE(manager().sendGameStreamMouseButtonAt(2, true, 0.5, 1.0));
    EXPECT_EQ(
        media->inputs,
        (QList<Input>{{GsInputType::MouseButtonAt, {{"button", 2}, {"pressed", true}, {"x", 32768}, {"y", 65535}}}}));

    // A refused input is not recorded as held; what was taken is released in order.
    media->takesInput = false;
    EXPECT_FALSE(manager().sendGameStreamRawKey(kHost, true, 0x2A));
    ASSERT_TRUE(manager().releaseGameStreamInput());
    ASSERT_EQ(media->releases.size(), 1);
    // Clearing the recorded inputs above did not touch what the manager holds: the key, button 1
    // from the plain press, button 2 from the press at a position, and button 3 of gamepad 1 as an
    // (id, button) pair. Key 0x2A is missing because its press was refused.
    EXPECT_EQ(media->releases[0].keyCodes, std::vector<int>{0x1E});
    EXPECT_EQ(media->releases[0].mouseButtons, (std::vector<int>{1, 2}));
    EXPECT_EQ(media->releases[0].gamepadButtons, (std::vector<std::pair<int, int>>{{1, 3}}));
}

// A release the host did not confirm keeps what is still held as it was and is tried once more
// 250 ms later; a control that changed meanwhile is not put back.
TEST_F(GameStreamInputTest, AnUnconfirmedReleaseKeepsWhatIsStillHeldAndIsRetriedOnce) {
    ASSERT_NO_FATAL_FAILURE(commit());
    ASSERT_TRUE(manager().sendGameStreamRawKey(kHost, true, 0x1E));
    ASSERT_TRUE(manager().sendGameStreamRawKey(kHost, true, 0x20));
    ASSERT_TRUE(manager().sendGameStreamMouseButton(0, true));
    // True means the release was sent, not that the host confirmed it. That answer is held in
    // releaseAnswers[0] until the test settles it.
    ASSERT_TRUE(manager().releaseGameStreamInput());
    ASSERT_EQ(media->releases.size(), 1);
    EXPECT_EQ(media->releases[0].keyCodes, (std::vector<int>{0x1E, 0x20}));

    ASSERT_TRUE(manager().sendGameStreamRawKey(kHost, false, 0x20)) << "let go while the release is on its way";
    // The retry's 250 ms start with this refusal. The retry lists key 0x1E and button 0 but not
    // 0x20: restoring the list as it was first sent would bring back a key the user has let go.
    media->releaseAnswers[0]->settle(false);
    harness.clock.advance(249ms);
    EXPECT_EQ(media->releases.size(), 1);
    harness.clock.advance(1ms);
    ASSERT_EQ(media->releases.size(), 2);
    EXPECT_EQ(media->releases[1].keyCodes, std::vector<int>{0x1E});
    EXPECT_EQ(media->releases[1].mouseButtons, std::vector<int>{0});

    // A second refusal starts no further retry, but key and button still count as held, which the
    // next explicit release shows.
    media->releaseAnswers[1]->settle(false);
    harness.clock.advance(1s);
    EXPECT_EQ(media->releases.size(), 2) << "one retry";

    // Still held: the next release asks again, and a confirmed one leaves nothing held.
    ASSERT_TRUE(manager().releaseGameStreamInput());
    ASSERT_EQ(media->releases.size(), 3);
    EXPECT_EQ(media->releases[2].keyCodes, std::vector<int>{0x1E});
    media->releaseAnswers[2]->settle(true);
    // With nothing held a release is still sent, with empty lists, rather than skipped.
    ASSERT_TRUE(manager().releaseGameStreamInput());
    ASSERT_EQ(media->releases.size(), 4);
    EXPECT_TRUE(media->releases[3].keyCodes.empty() && media->releases[3].mouseButtons.empty());
    media->releaseAnswers[3]->settle(true);
}

// Quality changes are clamped; of two in flight only the later one, once the host took it, sets
// the frame rate the connection runs at and the decoder's.
TEST_F(GameStreamInputTest, OnlyTheLatestQualityChangeCommitsItsFrameRate) {
    EXPECT_FALSE(manager().setGameStreamQuality(3000, 60, 0).has_value()) << "no GameStream connection";
    ASSERT_NO_FATAL_FAILURE(commit());
    const auto backend = std::make_shared<FrameRateBackend>();
    // A rate reaches the backend through an initialised adapter that the start-up's context has
    // adopted, so both are set up before the first quality change.
    const auto video = GameStreamVideoAdapter::create(backend, harness.clock, {});
    const auto ready = testing::waitWithin(video->initialize(
        1280, 720, 60,
        [](GsVideoFrameHandler, GsVideoCodecSet) -> std::expected<void, GameStreamError> { return {}; }));
    ASSERT_TRUE(ready && ready->value_or(false));
    const std::shared_ptr<GameStreamStartUpContext> context = harness.startUp.held[0].context;
    context->adoptVideoAdapter(video);

    // Out-of-range values are clamped rather than refused: 240 frames a second become 120 and a
    // bitrate of 250000 becomes 100000, while 3000 and 24 pass unchanged. Both calls return at
    // once, with a `committed` result that settles on the host's answer.
    const auto first = manager().setGameStreamQuality(3000, 240, 0);
    const auto second = manager().setGameStreamQuality(250000, 24, 0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(media->qualityRequests, (QList<Quality>{{3000, 120, 0}, {100000, 24, 0}}));
    // The later request is answered first. The first one's success then arrives last and must not
    // put 120 over the 24 already in use, although the host accepted it.
    media->qualityAnswers[1]->settle(true);
    media->qualityAnswers[0]->settle(true);
    EXPECT_EQ(first->committed->value(), false) << "superseded by the second";
    EXPECT_EQ(second->committed->value(), true);
    EXPECT_EQ(context->frameRateInUse(), 24);
    EXPECT_EQ(backend->rates, std::vector<int>{24});

    const auto refused = manager().setGameStreamQuality(3000, 30, 0);
    ASSERT_TRUE(refused);
    // This is the latest request, so being the latest is not enough: without the host's consent
    // the 24 stays and the decoder is told nothing.
    media->qualityAnswers[2]->settle(false);
    EXPECT_EQ(refused->committed->value(), false);
    EXPECT_EQ(context->frameRateInUse(), 24);
    EXPECT_EQ(backend->rates, std::vector<int>{24});
}

}  // namespace
}  // namespace lumaris::app
