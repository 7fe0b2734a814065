/*
 * Follows QualitySettingsController from the state it opens with, through the choices made in the
 * dialog, to the message that ends an apply. What the dialog sends goes to the connection fake on
 * GameStream and to the viewer fake on WebRTC, and the tests check that the other one is left
 * alone. Host answers are AsyncResult objects that a test settles itself, or leaves open while it
 * moves the clock past the limit. An answer serves one apply, so a test that applies again puts a
 * new one in place first.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "qt_printers.hpp"
#include "remote_control_fakes.hpp"
#include "task_probe.hpp"
#include "ui/quality_settings_controller.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

const ServiceUrlConfig kQualitySettingsControllerUrls{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")};
const QualityDialogLabels kLabels{
    .resolutionLabel = QStringLiteral("1920x1080"),
    .codecLabel = QStringLiteral("H.264 · avdec_h264"),
    .transportLabel = QStringLiteral("WebRTC · STUN P2P"),
    .encoderLabel = QStringLiteral("x264"),
};

// The dialog's logic over a scripted connection and viewer session, real settings in memory and a
// driven clock.
class QualitySettingsControllerTest : public ::testing::Test {
protected:
    // The mode is set before the controller is built, which reads it for its first state. Other
    // facts in connection_.current stay as the test left them. The spy is replaced too, so
    // appliedMessage() and appliedPlain() speak of the dialog opened last.
    std::unique_ptr<QualitySettingsController> open(bool gameStream) {
        connection_.current.gameStream = gameStream;
        auto controller = std::make_unique<QualitySettingsController>(
            QualitySettingsController::Parts{connection_, viewer_, settings_, clock_}, kLabels);
        applied_ = std::make_unique<QSignalSpy>(controller.get(), &QualitySettingsController::applied);
        return controller;
    }

    QString appliedMessage() const { return applied_->isEmpty() ? QString() : applied_->last().at(0).toString(); }
    // The second argument of applied: true in these tests when the host confirmed and the settings
    // were saved, false when either failed.
    bool appliedPlain() const { return !applied_->isEmpty() && applied_->last().at(1).toBool(); }

    testing::MemoryPreferenceStore store_;
    SettingsNotifier settings_{store_, kQualitySettingsControllerUrls};
    testing::FakeClock clock_;
    testing::FakeConnectionControls connection_;
    testing::FakeViewerControls viewer_;
    std::unique_ptr<QSignalSpy> applied_;
};

TEST_F(QualitySettingsControllerTest, StartsFromTheSettingsWithinTheTierOfTheConnection) {
    // Chosen to lie within the GameStream limits but above those of WebRTC, so that the same
    // settings show both tiers.
    settings_.setStreamQuality(150000, 240, QStringLiteral("720p"));
    settings_.setPreferredCodec(QStringLiteral("h265"));

    auto gameStream = open(true);
    QualityDialogState state = gameStream->state();
    EXPECT_TRUE(state.gameStream);
    EXPECT_EQ(state.limits.maximumBitrate, 200000);
    EXPECT_EQ(state.bitrate, 150000.0);
    EXPECT_EQ(state.fps, 240);
    EXPECT_EQ(state.selectedResolution, "720p");
    EXPECT_EQ(state.selectedCodec, "h265");
    EXPECT_EQ(connection_.displayModeRequests, 1);
    EXPECT_EQ(viewer_.displayModeRequests, 0) << "the GameStream session took the display-modes request";

    auto webRtc = open(false);
    state = webRtc->state();
    EXPECT_FALSE(state.gameStream);
    EXPECT_EQ(state.limits.maximumBitrate, 100000);
    // The saved 150000 and 240 FPS are cut to the WebRTC limits of 100000 and 120.
    EXPECT_EQ(state.bitrate, 100000.0);
    EXPECT_EQ(state.fps, 120);
    EXPECT_EQ(viewer_.displayModeRequests, 1);
    EXPECT_EQ(state.media.encoding, "H264 · x264 (SW)");
    EXPECT_EQ(state.media.decoding, "H264 · avdec_h264");
}

TEST_F(QualitySettingsControllerTest, DisplayModesAreLoadingUntilTheyArriveOrFiveSecondsPass) {
    auto webRtc = open(false);
    // No value means still loading; an empty list, as after the five seconds below, means that
    // none came.
    EXPECT_FALSE(webRtc->state().displayModes.has_value());
    clock_.advance(4999ms);
    EXPECT_FALSE(webRtc->state().displayModes.has_value());
    clock_.advance(1ms);
    ASSERT_TRUE(webRtc->state().displayModes.has_value());
    EXPECT_TRUE(webRtc->state().displayModes->empty());

    auto late = open(false);
    const std::vector<HostDisplayMode> modes{{2560, 1440, 60}, {1920, 1080, 0}};
    Q_EMIT viewer_.displayModesReceived(modes, QSize(2560, 1440));
    // Lets the loading limit pass after the modes have come: it must not replace them with an
    // empty list.
    clock_.advance(5s);
    EXPECT_EQ(late->state().displayModes, modes);
    EXPECT_EQ(late->state().currentDisplay, QSize(2560, 1440));
    // Taken from the reported display, not from the 1080 in the resolution label.
    EXPECT_EQ(late->state().currentHeight, 1440);

    // On GameStream the connection's own modes count; the session's do not.
    auto gameStream = open(true);
    connection_.setFacts({.gameStream = true,
                          .videoDimensionsLabel = QStringLiteral("1280x720"),
                          .gameStreamDisplayModes = modes,
                          .gameStreamCurrentDisplay = HostDisplayMode{1920, 1080, 60}});
    clock_.advance(5s);
    const QualityDialogState state = gameStream->state();
    EXPECT_EQ(state.displayModes, modes);
    EXPECT_EQ(state.currentDisplay, QSize(1920, 1080));
    // The height is that of the host's display, 1080, although the stream itself is 1280x720.
    EXPECT_EQ(state.currentHeight, 1080);
    EXPECT_EQ(state.currentResolution, "1280x720");
}

TEST_F(QualitySettingsControllerTest, CurrentHeightFallsBackToTheResolutionLabelOnlyOnWebRtc) {
    // No display has been reported, so WebRTC takes 1080 from the label 1920x1080, while
    // GameStream leaves the height unknown.
    EXPECT_EQ(open(false)->state().currentHeight, 1080);
    EXPECT_EQ(open(true)->state().currentHeight, std::nullopt);
}

TEST_F(QualitySettingsControllerTest, ChoosingAHostDisplayModeAsksTheSessionThatTakesIt) {
    auto webRtc = open(false);
    QSignalSpy notices(webRtc.get(), &QualitySettingsController::noticeRequested);
    webRtc->applyDisplayResolution({1280, 720, 60});
    EXPECT_EQ(viewer_.displayChanges, QList<QSize>{QSize(1280, 720)});
    // The requested size is shown at once, without a report from the host.
    EXPECT_EQ(webRtc->state().currentDisplay, QSize(1280, 720));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0][0].toString(), "Changing host display to 1280 x 720...");

    auto gameStream = open(true);
    gameStream->applyDisplayResolution({1920, 1080, 60});
    EXPECT_EQ(connection_.displayChanges, QList<QSize>{QSize(1920, 1080)});
    // Still the one change from the WebRTC dialog: the GameStream choice went to the connection.
    EXPECT_EQ(viewer_.displayChanges.size(), 1);
}

// The dialog says when the chosen resolution applies: a GameStream session takes a size only up
// to the height it can change to within the session, and needs none it streams at already; a
// WebRTC host scales within the session.
TEST_F(QualitySettingsControllerTest, AResolutionTheSessionCannotTakeNowIsSaidToApplyOnTheNextConnect) {
    const HostDisplayMode display{1920, 1080, 60};
    // Native is measured against the display of 1920x1080: a 1280x720 stream without a ceiling
    // gets the note, a 1920x1080 stream does not. With a ceiling of 720, 1080p gets the note and
    // Native does not.
    const struct {
        const char* resolution;
        bool gameStream;
        std::optional<int> ceiling;
        std::optional<QString> stream;
        const char* note;
    } cases[] = {
        {"720p", false, std::nullopt, std::nullopt, ""},
        {"Native", false, std::nullopt, std::nullopt, ""},
        {"720p", true, std::nullopt, std::nullopt, "720p · applies on next connect"},
        {"720p", true, std::nullopt, QStringLiteral("1920x1080"), "720p · applies on next connect"},
        {"Native", true, std::nullopt, QStringLiteral("1280x720"), "Native · applies on next connect"},
        {"720p", true, std::nullopt, QStringLiteral("1280x720"), ""},
        {"Native", true, std::nullopt, QStringLiteral("1920x1080"), ""},
        {"720p", true, 1080, QStringLiteral("1920x1080"), ""},
        {"Native", true, 720, QStringLiteral("1280x720"), ""},
        {"1080p", true, 720, QStringLiteral("1280x720"), "1080p · applies on next connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.resolution) + (c.gameStream ? " GameStream " : " WebRTC ") +
                     c.stream.value_or(QStringLiteral("-")).toStdString());
        // Set before open(), so that the dialog starts from these facts.
        connection_.current.gameStreamResolutionCeiling = c.ceiling;
        connection_.current.videoDimensionsLabel = c.stream;
        connection_.current.gameStreamCurrentDisplay = display;
        auto dialog = open(c.gameStream);
        dialog->selectResolution(QString::fromLatin1(c.resolution));
        EXPECT_EQ(dialog->state().resolutionNote, QString::fromUtf8(c.note));
    }

    // A session that turns out to change its size within the session takes the choice now.
    connection_.current = {};
    // With the facts cleared there is no ceiling and no stream size, so 720p starts out with the
    // note.
    auto dialog = open(true);
    dialog->selectResolution(QStringLiteral("720p"));
    // Made after the choice, so that it holds only the states that the new facts bring about.
    QSignalSpy shown(dialog.get(), &QualitySettingsController::stateChanged);
    // 720 lies under the new ceiling of 1080, so the note must go without another choice by the
    // user.
    connection_.setFacts({.gameStream = true, .gameStreamResolutionCeiling = 1080});
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.last().at(0).value<QualityDialogState>().resolutionNote, QString());
}

TEST_F(QualitySettingsControllerTest, GameStreamApplyReportsWhatTheHostConfirmed) {
    // The answer decides between accepted and not confirmed, and inSession decides what an
    // accepted change covers: all of it, or the bitrate and frame rate with the resolution left
    // for a reconnect. A refusal and a silence read the same.
    const struct {
        const char* name;
        bool inSession;
        std::optional<bool> answer;  // none: no answer within 5 s
        QString message;
        bool plain;
    } cases[] = {
        {"confirmed in session", true, true,
         "Host accepted quality target: 1080p, 45 Mbps, 120 FPS; Current updates after video changes; quality saved "
         "for next reconnect",
         true},
        {"confirmed for the next connect", false, true,
         "Host accepted bitrate and frame rate; 1080p requires disconnecting and reconnecting from the device list; "
         "quality saved for next reconnect",
         true},
        {"refused", true, false, "Host did not confirm the quality change; quality saved for next reconnect", false},
        {"unanswered", true, std::nullopt, "Host did not confirm the quality change; quality saved for next reconnect",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection_.resolutionAppliesInSession = c.inSession;
        // A new result for each case, since the last one is already settled.
        connection_.confirmation = std::make_shared<AsyncResult<bool>>();
        auto dialog = open(true);
        dialog->selectResolution(QStringLiteral("1080p"));
        // The fraction is dropped, not rounded: 45400.7 is sent and saved as 45400, and the
        // message says 45 Mbps.
        dialog->setBitrate(45400.7);
        dialog->setFps(120);
        // The apply runs as far as its wait for the host, so the checks below see it under way.
        testing::TaskProbe<> applying(dialog->apply());
        EXPECT_TRUE(dialog->state().applying);
        EXPECT_EQ(connection_.qualityCalls.last(), (QList<int>{45400, 120, 1080}));
        // The settings are saved before the host has answered, which is why even a refused change
        // is reported as saved for the next reconnect.
        EXPECT_EQ(settings_.settings().bitrate, 45400);
        EXPECT_EQ(settings_.settings().streamFps, 120);
        EXPECT_EQ(settings_.settings().streamResolution, "1080p");
        if (c.answer) {
            connection_.confirmation->settle(*c.answer);
        } else {
            // One millisecond short of the limit the apply must still be waiting.
            clock_.advance(4999ms);
            EXPECT_FALSE(applying.settled());
            clock_.advance(1ms);
        }
        ASSERT_TRUE(applying.settled());
        EXPECT_EQ(appliedMessage(), c.message);
        EXPECT_EQ(appliedPlain(), c.plain);
        EXPECT_TRUE(viewer_.qualityCalls.isEmpty());
        // In the unanswered case this answer comes after the apply gave up, so the checks above do
        // not depend on it.
        connection_.confirmation->settle(false);
    }
}

TEST_F(QualitySettingsControllerTest, WebRtcApplyKeepsThePresetSizeAndNamesIt) {
    // Native sends height 0 and no width, so no fixed size goes to the host. An unknown preset is
    // treated as Native, and is saved under that name too.
    const struct {
        const char* resolution;
        QList<int> sent;  // bitrate, fps, height, width (-1: none)
        const char* saved;
    } cases[] = {
        {"1080p", {20000, 60, 1080, 1920}, "1080p"},
        {"Native", {20000, 60, 0, -1}, "Native"},
        {"no such preset", {20000, 60, 0, -1}, "Native"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        viewer_.qualityAnswer = std::make_shared<AsyncResult<bool>>();
        auto dialog = open(false);
        dialog->selectResolution(QString::fromLatin1(c.resolution));
        dialog->setBitrate(20000);
        dialog->setFps(60);
        testing::TaskProbe<> applying(dialog->apply());
        // Applying chosen values turns adaptive quality off.
        EXPECT_EQ(viewer_.adaptive.last(), false);
        EXPECT_EQ(viewer_.qualityCalls.last(), c.sent);
        // Checked before the answer is settled: here too the save does not wait for the host.
        EXPECT_EQ(settings_.settings().streamResolution, c.saved);
        viewer_.qualityAnswer->settle(true);
        ASSERT_TRUE(applying.settled());
        EXPECT_EQ(appliedMessage(), QStringLiteral("Host applied WebRTC quality: ") + c.saved +
                                        QStringLiteral(", 20 Mbps, 60 FPS; quality saved for next reconnect"));
        EXPECT_TRUE(appliedPlain());
    }
}

TEST_F(QualitySettingsControllerTest, AFailedOrStalledWebRtcRequestStillEndsTheApply) {
    // The request itself throws. The apply has to end with the ordinary failure message, or the
    // dialog would stay in its applying state.
    viewer_.qualityThrows = true;
    auto failing = open(false);
    testing::TaskProbe<> failed(failing->apply());
    ASSERT_TRUE(failed.settled());
    EXPECT_EQ(appliedMessage(), "Host did not confirm the WebRTC quality change; quality saved for next reconnect");
    EXPECT_FALSE(appliedPlain());

    viewer_.qualityThrows = false;
    auto stalled = open(false);
    testing::TaskProbe<> waiting(stalled->apply());
    // Nobody answers this request. The limit is read from the controller, so the test follows if
    // it changes.
    clock_.advance(QualitySettingsController::kWebRtcConfirmLimit);
    ASSERT_TRUE(waiting.settled());
    EXPECT_EQ(appliedMessage(), "Host did not confirm the WebRTC quality change; quality saved for next reconnect");
    // Settles the abandoned request once the apply has ended.
    viewer_.qualityAnswer->settle(true);
}

TEST_F(QualitySettingsControllerTest, ACodecChangeAndAFailedSaveAreNamed) {
    // Writes of these two keys fail. The frame rate alone is enough for the whole quality to be
    // reported as not saved, and the codec gets a part of its own in the message.
    store_.failingWrites << QStringLiteral("preferredCodec") << QStringLiteral("streamFps");
    auto dialog = open(false);
    dialog->selectCodec(QStringLiteral("av1"));
    dialog->setFps(30);
    testing::TaskProbe<> applying(dialog->apply());
    viewer_.qualityAnswer->settle(true);
    ASSERT_TRUE(applying.settled());
    EXPECT_TRUE(appliedMessage().endsWith("; quality could not be saved for reconnect · codec could not be saved"))
        << appliedMessage().toStdString();
    // The host did confirm, but a failed save still keeps the result from being plain.
    EXPECT_FALSE(appliedPlain());

    store_.failingWrites.clear();
    // The first apply used up the old answer; a settled one would not make this apply wait.
    viewer_.qualityAnswer = std::make_shared<AsyncResult<bool>>();
    auto again = open(false);
    again->selectCodec(QStringLiteral("h265"));
    testing::TaskProbe<> saving(again->apply());
    viewer_.qualityAnswer->settle(true);
    ASSERT_TRUE(saving.settled());
    EXPECT_TRUE(appliedMessage().endsWith("; quality saved for next reconnect · codec saved for next connect"));
    EXPECT_EQ(settings_.settings().preferredCodec, "h265");
}

TEST_F(QualitySettingsControllerTest, ASecondApplyWhileOneRunsDoesNothing) {
    auto dialog = open(false);
    testing::TaskProbe<> first(dialog->apply());
    testing::TaskProbe<> second(dialog->apply());
    // The second apply ends at once, while the first still waits for the host.
    EXPECT_TRUE(second.settled());
    EXPECT_EQ(viewer_.qualityCalls.size(), 1);
    viewer_.qualityAnswer->settle(true);
    EXPECT_TRUE(first.settled());
    // The ignored call reports nothing, so the dialog hears of one result.
    EXPECT_EQ(applied_->size(), 1);
}

}  // namespace
}  // namespace lumaris::app
