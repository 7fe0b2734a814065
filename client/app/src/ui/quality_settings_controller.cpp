/*
 * Holds the quality dialog's choices and turns them, with the live facts of the connection, into
 * one state that is sent out after each change. The choices start from the saved settings, and the
 * host's display modes arrive later by signal or through the facts. Nothing but a display change
 * reaches the host until apply(), which tries the GameStream path first, falls back to WebRTC,
 * saves the values and then waits a limited time for the host's confirmation.
 */
#include "ui/quality_settings_controller.hpp"

#include <QLoggingCategory>
#include <QPointer>

#include <algorithm>
#include <cmath>

#include "core/bounded_task.hpp"
#include "core/resolution_preset.hpp"
#include "core/task_start.hpp"
#include "core/webrtc_connection_quality_plan.hpp"

namespace lumaris::app {
namespace {

Q_LOGGING_CATEGORY(qualityDialogLog, "RemoteToolbar")

constexpr std::chrono::seconds kDisplayChangeNotice(2);

// Rounds to whole megabits for the message: 12600 kbps becomes 12.6 and reads "13".
QString mbps(std::int64_t kbps) {
    return QString::number(static_cast<double>(kbps) / 1000.0, 'f', 0);
}

}  // namespace

// The kind of session is read once, and the rate limits and the branches of state() follow it from
// then on. limits_ is computed from gameStream_, so gameStream_ must be declared before it.
QualitySettingsController::QualitySettingsController(Parts parts, QualityDialogLabels labels, QObject* parent)
    : QObject(parent),
      parts_(parts),
      labels_(std::move(labels)),
      gameStream_(parts.connection.facts().gameStream),
      limits_(gameStream_ ? kExtendedQualityRateLimits : kStandardQualityRateLimits) {
    const AppSettings& settings = parts_.settings.settings();
    const RemoteQualityRates rates = normalizeRemoteQualityRates(settings.bitrate, settings.streamFps, gameStream_);
    selectedResolution_ = settings.streamResolution;
    selectedCodec_ = settings.preferredCodec;
    // A saved rate outside the dialog's range is pulled into it, so 500 kbps starts at 1000.
    bitrate_ = static_cast<double>(std::clamp<std::int64_t>(rates.bitrate, 1000, limits_.maximumBitrate));
    fps_ = static_cast<int>(rates.fps);
    // The cached answers fill the first state, while the request below asks for new ones.
    displayModes_ = parts_.viewer.cachedDisplayModes();
    currentDisplay_ = parts_.viewer.cachedCurrentDisplay();
    connect(&parts_.viewer, &RemoteViewerControls::displayModesReceived, this,
            [this](const std::vector<HostDisplayMode>& modes, const std::optional<QSize>& current) {
                displayModes_ = modes;
                currentDisplay_ = current;
                publish();
            });
    connect(&parts_.connection, &RemoteConnectionControls::factsChanged, this, &QualitySettingsController::publish);
    // The viewer is asked only when the connection did not take the request.
    if (!parts_.connection.requestHostDisplayModes()) parts_.viewer.requestDisplayModes();
    // Ends the wait for a host that sends no list. A list that arrived in time leaves the flag
    // unset, and one that comes later still replaces the empty list.
    displayModesTimer_ = parts_.clock.startTimer(kDisplayModesWait, [this] {
        if (displayModesInUse(parts_.connection.facts())) return;
        displayModesTimedOut_ = true;
        publish();
    });
}

QualitySettingsController::~QualitySettingsController() = default;

// A GameStream session finds its modes in the facts, other sessions in what the viewer's signal
// delivered. The result may refer into the argument, so it must not be kept longer than the facts.
const std::optional<std::vector<HostDisplayMode>>& QualitySettingsController::displayModesInUse(
    const RemoteConnectionFacts& facts) const {
    return gameStream_ ? facts.gameStreamDisplayModes : displayModes_;
}

QualityDialogState QualitySettingsController::state() const {
    const RemoteConnectionFacts facts = parts_.connection.facts();
    QString resolution = labels_.resolutionLabel;
    if (gameStream_ && facts.videoDimensionsLabel) resolution = *facts.videoDimensionsLabel;
    std::optional<std::vector<HostDisplayMode>> modes = displayModesInUse(facts);
    // No value means the answer is still awaited; an empty list means the wait is over without
    // one.
    if (!modes && displayModesTimedOut_) modes.emplace();
    std::optional<QSize> current = currentDisplay_;
    if (gameStream_) {
        // The viewer's display size does not count in a GameStream session; without a size in the
        // facts it stays unknown.
        current.reset();
        if (facts.gameStreamCurrentDisplay)
            current = QSize(facts.gameStreamCurrentDisplay->width, facts.gameStreamCurrentDisplay->height);
    }
    // A WebRTC host scales its encoding within the session; a GameStream session changes its size
    // only where it was launched to, and one that streams at the chosen size already needs nothing.
    const std::optional<ResolutionPreset> preset = findResolutionPreset(selectedResolution_);
    // A selection without a preset, such as Native, is measured against the height of the host's
    // display. For example, a stream of height 1080 matches a preset of 1080 and needs no note,
    // while a preset of 1440 is left to the ceiling check below.
    std::optional<int> wantedHeight = preset ? std::optional(preset->height) : std::nullopt;
    if (!preset && facts.gameStreamCurrentDisplay) wantedHeight = facts.gameStreamCurrentDisplay->height;
    const std::optional<int> streamHeight =
        facts.videoDimensionsLabel ? resolutionHeightOf(*facts.videoDimensionsLabel) : std::nullopt;
    // The stream's height must be known before it is compared, because two empty optionals are
    // equal and would pass as a match.
    const bool resolutionAppliesNow =
        !gameStream_ || (streamHeight && streamHeight == wantedHeight) ||
        gameStreamResolutionApplies(facts.gameStreamResolutionCeiling, preset ? preset->height : 0);
    // Outside GameStream the label given to the dialog stands in for an unknown display size; a
    // GameStream session leaves the height empty.
    std::optional<int> currentHeight;
    if (current) {
        currentHeight = current->height();
    } else if (!gameStream_) {
        currentHeight = resolutionHeightOf(labels_.resolutionLabel);
    }
    return {
        .gameStream = gameStream_,
        .limits = limits_,
        .selectedResolution = selectedResolution_,
        .resolutionNote =
            resolutionAppliesNow ? QString() : selectedResolution_ + QStringLiteral(" · applies on next connect"),
        .selectedCodec = selectedCodec_,
        .bitrate = std::clamp(bitrate_, 1000.0, static_cast<double>(limits_.maximumBitrate)),
        .fps = std::clamp(fps_, 1, static_cast<int>(limits_.maximumFps)),
        .currentResolution = resolution,
        .currentHeight = currentHeight,
        .displayModes = std::move(modes),
        .currentDisplay = current,
        .media = ActiveMediaDetails::fromLabels(labels_.codecLabel, labels_.encoderLabel, labels_.transportLabel,
                                                gameStream_),
        .applying = applying_,
    };
}

void QualitySettingsController::publish() {
    Q_EMIT stateChanged(state());
}

void QualitySettingsController::selectResolution(const QString& name) {
    selectedResolution_ = name;
    publish();
}

void QualitySettingsController::selectCodec(const QString& codec) {
    selectedCodec_ = codec;
    publish();
}

// Stored as given. state() clamps what the dialog shows, and apply() normalises what is sent and
// saved.
void QualitySettingsController::setBitrate(double kbps) {
    bitrate_ = kbps;
    publish();
}

void QualitySettingsController::setFps(int fps) {
    fps_ = fps;
    publish();
}

void QualitySettingsController::applyDisplayResolution(const HostDisplayMode& mode) {
    if (!parts_.connection.setGameStreamHostDisplayResolution(mode.width, mode.height))
        parts_.viewer.setHostDisplayResolution(mode.width, mode.height);
    // Shown at once without waiting for the host; the next list of display modes overwrites it. In
    // a GameStream session state() ignores it and goes by the facts.
    currentDisplay_ = QSize(mode.width, mode.height);
    publish();
    Q_EMIT noticeRequested(QStringLiteral("Changing host display to %1 x %2...").arg(mode.width).arg(mode.height),
                           kDisplayChangeNotice);
}

// True only when the call finished within the limit and itself returned true. A timeout and an
// exception both come out as false, and the exception is also logged, so callers need no handler
// of their own.
QCoro::Task<bool> QualitySettingsController::confirmedWithin(std::function<QCoro::Task<bool>()> call,
                                                             std::chrono::milliseconds limit) {
    // Shared with the call, which may settle after the limit.
    const auto confirmed = std::make_shared<bool>(false);
    // The task owns the call and a share of the flag, so neither depends on this coroutine's frame
    // once the limit has passed.
    BoundedTask task = [call = std::move(call), confirmed]() -> QCoro::Task<> { *confirmed = co_await call(); };
    BoundedTaskHandlers handlers{.onError = [](std::exception_ptr error) {
        qCWarning(qualityDialogLog).noquote() << "Quality change failed: " + describeFailure(error);
    }};
    const BoundedTaskOutcome outcome = co_await runBoundedTask(parts_.clock, std::move(task), limit, handlers);
    co_return outcome == BoundedTaskOutcome::Completed&&* confirmed;
}

// Runs once per controller: applying_ is not set back at the end, so a second call returns at
// once. The result is reported through the applied signal, which is not sent when the controller
// is gone before the host answers.
QCoro::Task<> QualitySettingsController::apply() {
    if (applying_) co_return;
    applying_ = true;
    publish();
    const QPointer<QualitySettingsController> self(this);

    const std::optional<ResolutionPreset> preset = findResolutionPreset(selectedResolution_);
    const int presetHeight = preset ? preset->height : 0;
    const std::optional<int> presetWidth = preset ? std::optional<int>(preset->width) : std::nullopt;
    // Fractions of a kilobit are cut off, so 15000.9 is sent as 15000.
    const auto wanted = static_cast<std::int64_t>(std::trunc(bitrate_));
    // Normalised by the GameStream rules whatever the session is, since the connection is asked
    // first. Its answer, not gameStream_, picks the path: no request returned means WebRTC.
    const RemoteQualityRates rates = normalizeRemoteQualityRates(wanted, fps_, true);
    const std::optional<GameStreamQualityChangeRequest> request = parts_.connection.setGameStreamQuality(
        static_cast<int>(rates.bitrate), static_cast<int>(rates.fps), presetHeight);

    QString name = selectedResolution_;
    std::int64_t bitrate = rates.bitrate;
    std::int64_t fps = rates.fps;
    WebRtcViewerQualityTarget target;
    // WebRTC has its own normalisation, and the resolution name is derived again from the
    // resulting size. Settings and message therefore carry the values that are sent, not those
    // that were picked.
    if (!request) {
        target = normalizeWebRtcViewerQualityTarget(wanted, fps_, presetHeight, presetWidth);
        bitrate = target.bitrate;
        fps = target.fps;
        name = resolutionNameForTarget(target.width, target.height, selectedResolution_);
    }

    SettingsNotifier& settings = parts_.settings;
    // Saved before the wait, so the choice is kept for the next connection even if the host stays
    // silent or the dialog is closed meanwhile.
    const bool saved = settings.setStreamQuality(static_cast<int>(bitrate), static_cast<int>(fps), name);
    const bool codecChanged = selectedCodec_ != settings.settings().preferredCodec;
    // An unchanged codec counts as saved, otherwise it would turn the final result into a failure.
    const bool codecSaved = !codecChanged || settings.setPreferredCodec(selectedCodec_);

    bool confirmed = false;
    QString message;
    const QString rateText = name + QStringLiteral(", ") + mbps(bitrate) + QStringLiteral(" Mbps, ") +
                             QString::number(fps) + QStringLiteral(" FPS");
    if (request) {
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        std::function<QCoro::Task<bool>()> answer = [confirmation = request->committed] {
            return AsyncResult<bool>::wait(confirmation);
        };
        confirmed = co_await confirmedWithin(std::move(answer), kGameStreamConfirmLimit);
        // Only locals may be used until this check has passed, since the controller can be
        // destroyed during the wait.
        if (!self) co_return;
        // A confirmation covers the rates in both cases; whether the size changes in the running
        // session is a separate answer in the request.
        if (confirmed && request->resolutionApplies) {
            message = QStringLiteral("Host accepted quality target: ") + rateText +
                      QStringLiteral("; Current updates after video changes");
        } else if (confirmed) {
            message = QStringLiteral("Host accepted bitrate and frame rate; ") + name +
                      QStringLiteral(" requires disconnecting and reconnecting from the device list");
        } else {
            message = QStringLiteral("Host did not confirm the quality change");
        }
    } else {
        RemoteViewerControls& viewer = parts_.viewer;
        viewer.setAdaptiveQuality(false);
        // The numbers are copied, but the viewer is captured by reference, so it must outlive a
        // call that settles after the limit.
        std::function<QCoro::Task<bool>()> send = [&viewer, bitrate, fps, target] {
            return viewer.sendQualitySettings(static_cast<int>(bitrate), static_cast<int>(fps), target.height,
                                              target.width);
        };
        confirmed = co_await confirmedWithin(std::move(send), kWebRtcConfirmLimit);
        if (!self) co_return;
        message = confirmed ? QStringLiteral("Host applied WebRTC quality: ") + rateText
                            : QStringLiteral("Host did not confirm the WebRTC quality change");
    }
    message += saved ? QStringLiteral("; quality saved for next reconnect")
                     : QStringLiteral("; quality could not be saved for reconnect");
    if (codecChanged)
        message += codecSaved ? QStringLiteral(" · codec saved for next connect")
                              : QStringLiteral(" · codec could not be saved");
    // Success needs all three parts. A host that confirmed while the codec could not be saved
    // gives false, and the message tells which part failed.
    Q_EMIT applied(message, confirmed && saved && codecSaved);
}

}  // namespace lumaris::app
