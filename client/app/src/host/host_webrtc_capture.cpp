/*
 * Captures a display for the WebRTC viewer, adds its tracks to the peer connection and later swaps
 * the video track for one of another display or frame rate. setupScreenCapture makes the first
 * capture through captureSelectedScreen. rebindScreenCapture, by way of the video sender queue,
 * and captureAtFrameRate both lead to replaceScreenCapture. Capture requests suspend, so the code
 * then compares the viewer, peer or stream with what it started from and disposes a new stream
 * that no longer fits. capturedStream_, capturedSource_ and captureFrameRate_ describe the capture
 * in use, and a replacement changes them only after its last ownership check.
 */
#include <QCoroFuture>

#include "host/host_screen_capture_failure.hpp"
#include "host/host_screen_sources.hpp"
#include "host/host_service_log.hpp"
#include "host/host_viewer_service.hpp"
#include "host/host_webrtc_transport.hpp"

// The captured screen of the WebRTC viewer: bounded capture requests, disposal of streams that
// come too late, the track handed to the main connection, and its replacement by another display.
namespace lumaris::app {

namespace {

constexpr std::chrono::seconds kSenderOperationLimit{4};

// Adapts disposeCapturedStream to the disposer type of a capture request, which receives the whole
// HostCapturedStream.
void disposeLateStream(HostCapturedStream captured) {
    disposeCapturedStream(captured.stream);
}

// A sender may carry no track, so the track is tested before its kind. Returns the first video
// sender, or null when there is none, which replaceScreenCapture reports as a failure.
std::shared_ptr<webrtc::RtpSender> videoSenderOf(const webrtc::PeerConnection& peer) {
    for (const auto& sender : peer.senders()) {
        if (sender->track() && sender->track()->kind() == webrtc::MediaKind::Video) return sender;
    }
    return nullptr;
}

}  // namespace

// Supplies the shared waiting routine with this transport's clock, its hosting-stopped signal
// (null when no hostingStopped_ is set), an ownership test and the disposer for a late result. The
// source listing passes an empty disposer, since a list of sources holds no capture to release.
template <typename T>
QCoro::Task<HostCaptureResult<T>> HostWebRtcTransport::awaitCaptureOperation(
    QCoro::Task<HostCaptureResult<T>> operation, QString viewerId, QString sessionId, std::int64_t generation,
    std::function<void(T)> disposeLate) {
    // The ids are copied into the test because it is evaluated later, and it asks ownsSession
    // afresh on each call.
    std::function<bool()> current = [this, viewerId, sessionId, generation] {
        return ownsSession(viewerId, sessionId, generation);
    };
    auto waiting = awaitHostCaptureOperation<T>(clock_, hostingStopped_ ? hostingStopped_() : nullptr,
                                                std::move(disposeLate), std::move(current), std::move(operation));
    HostCaptureResult<T> result = co_await std::move(waiting);
    co_return result;
}

// sourceName and sourceId are written through references after a suspension, so the caller's
// variables must outlive the task. setupScreenCapture keeps them in its own coroutine frame and
// awaits the result there.
QCoro::Task<HostCaptureResult<HostCapturedStream>> HostWebRtcTransport::captureSelectedScreen(
    QString viewerId, QString sessionId, std::int64_t generation, QString& sourceName, QString& sourceId) {
    auto listing = awaitCaptureOperation<std::vector<webrtc::DesktopSource>>(listScreenSources(peers_.mediaDevices()),
                                                                             viewerId, sessionId, generation, {});
    const auto sources = co_await std::move(listing);
    if (!sources) co_return std::unexpected(sources.error());
    if (sources->empty()) co_return std::unexpected(QStringLiteral("No screen sources available"));
    // The list may have become shorter since the monitor was chosen. With two sources, index 2 is
    // out of range and becomes 0, and the corrected value is stored for later use.
    if (selectedMonitorIndex_ < 0 || selectedMonitorIndex_ >= static_cast<int>(sources->size())) {
        selectedMonitorIndex_ = 0;
    }
    const webrtc::DesktopSource& source = (*sources)[static_cast<std::size_t>(selectedMonitorIndex_)];
    sourceName = QString::fromStdString(source.name);
    sourceId = QString::fromStdString(source.id);
    // Remembered so that captureAtFrameRate can request the same display again at another rate.
    capturedSource_ = source;
    auto constraints = localScreenCaptureConstraints(sourceId, registry_->webRtcCaptureCursor());
    if (!constraints) co_return std::unexpected(constraints.error());
    auto request = awaitCaptureOperation<HostCapturedStream>(requestScreenCapture(peers_.mediaDevices(), *constraints),
                                                             viewerId, sessionId, generation, disposeLateStream);
    HostCaptureResult<HostCapturedStream> stream = co_await std::move(request);
    co_return stream;
}

// Failures are thrown to the awaiting caller, whereas losing the session after the capture has
// started ends the set-up quietly.
QCoro::Task<> HostWebRtcTransport::setupScreenCapture(QString viewerId, QString sessionId, std::int64_t generation) {
    qCInfo(hostServiceLog) << "Setting up screen capture...";
    if (!peer_ || registry_->webRtcViewerId() != viewerId || sessionOf(viewerId) != sessionId) {
        throw std::runtime_error(
            QStringLiteral("Peer connection is no longer owned by %1").arg(viewerId).toStdString());
    }
    const std::shared_ptr<webrtc::PeerConnection> peer = peer_;
    QString sourceName;
    QString sourceId;
    auto capturing = captureSelectedScreen(viewerId, sessionId, generation, sourceName, sourceId);
    const auto captured = co_await std::move(capturing);
    if (!captured) {
        const QString message = localScreenCaptureErrorMessage(captured.error());
        qCCritical(hostServiceLog).noquote() << message;
        throw std::runtime_error(message.toStdString());
    }
    const std::shared_ptr<webrtc::MediaStream> stream = captured->stream;
    bool numeric = false;
    const std::uint32_t displayId = sourceId.toUInt(&numeric);
    const bool capturedCursor = registry_->webRtcCaptureCursor();
    qCInfo(hostServiceLog).noquote()
        << QStringLiteral("Screen capture started (explicit macOS physical display: %1, monitor %2, capturedCursor=%3)")
               .arg(sourceName)
               .arg(selectedMonitorIndex_)
               .arg(capturedCursor ? QStringLiteral("true") : QStringLiteral("false"));
    // The owner may have changed during the capture request. The stream is not yet in
    // capturedStream_, so each early exit up to that assignment has to dispose it here.
    if (!ownsPeer(viewerId, sessionId, generation, peer.get())) {
        disposeCapturedStream(stream);
        co_return;
    }
    if (!native_.isInitialized()) {
        disposeCapturedStream(stream);
        throw std::runtime_error(
            "The native control library could not be loaded. Reinstall Lumaris Remote and restart the app.");
    }
    if (native_.hasInputPermission() != true) {
        qCWarning(hostServiceLog)
            << "Accessibility permission is not active for this build. Continuing the WebRTC session in view-only "
               "mode; keyboard and mouse input will remain unavailable until the installed app is allowed in System "
               "Settings > Privacy & Security > Accessibility.";
    }
    const auto videoTracks = stream->videoTracks();
    // The front() call below needs at least one video track.
    if (stream->tracks().empty() || videoTracks.empty()) {
        disposeCapturedStream(stream);
        throw std::runtime_error("No video tracks available from media stream");
    }
    rememberCaptureDimensions(*videoTracks.front());
    capturedStream_ = stream;
    captureFrameRate_ = kStartingCaptureFrameRate;
    // A source id that is not an unsigned number selects display 0: "5" gives 5, while "screen"
    // gives 0.
    native_.setCaptureDisplay(numeric ? displayId : 0);
    // Loops over a copy, so a change to the stream's own track list cannot invalidate the
    // iteration. Ownership is tested before each track; from here on capturedStream_ holds the
    // stream, so leaving the loop does not dispose it.
    for (const auto& track : std::vector(stream->tracks())) {
        if (!ownsPeer(viewerId, sessionId, generation, peer.get()) || capturedStream_ != stream) co_return;
        auto added = peer->addTrack(track, {stream->id()});
        if (!added) throw std::runtime_error(added.error().message());
        qCDebug(hostServiceLog).noquote()
            << QStringLiteral("Added %1 track").arg(track->kind() == webrtc::MediaKind::Video ? "video" : "audio");
    }
}

// Missing settings and values of zero or less both become empty: 1920 by 0 stores a width of 1920
// and no height, and logs the warning. replaceScreenCapture passes these dimensions on when it
// restores a confirmed quality.
void HostWebRtcTransport::rememberCaptureDimensions(const webrtc::MediaStreamTrack& track) {
    const auto settings = track.settings();
    if (!settings) qCDebug(hostServiceLog) << "Video track settings do not expose dimensions: none yet";
    const auto positive = [](std::optional<int> value) { return value && *value > 0 ? value : std::nullopt; };
    captureWidth_ = positive(settings ? std::optional(settings->width) : std::nullopt);
    captureHeight_ = positive(settings ? std::optional(settings->height) : std::nullopt);
    if (!captureWidth_ || !captureHeight_) {
        qCWarning(hostServiceLog) << "Capture dimensions are unavailable; WebRTC resolution changes will be rejected "
                                     "instead of reporting a false success.";
    }
}

// Queues the change of display behind other video sender operations. The gate generation and the
// session are read before queueing, so performRebind can tell whether the request outlived its
// session while it waited.
QCoro::Task<std::expected<void, QString>> HostWebRtcTransport::rebindScreenCapture(QString viewerId,
                                                                                   webrtc::DesktopSource source) {
    const std::int64_t gateGeneration = qualityGate_.generation();
    // The queued operation returns no value, so its outcome travels through this shared object,
    // which both coroutines keep alive. It starts out as success, and performRebind overwrites it
    // on each of its paths.
    const auto result = std::make_shared<std::expected<void, QString>>();
    const std::optional<QString> sessionId = sessionOf(viewerId);
    HostSerialQueue::Operation operation = [=, this] {
        return performRebind(viewerId, source, gateGeneration, sessionId, result);
    };
    auto turn = videoSenderOperations_.run(std::move(operation));
    co_await std::move(turn);
    co_return *result;
}

QCoro::Task<> HostWebRtcTransport::performRebind(QString viewerId, webrtc::DesktopSource source,
                                                 std::int64_t gateGeneration, std::optional<QString> sessionId,
                                                 std::shared_ptr<std::expected<void, QString>> result) {
    // Two empty sessions compare equal here; replaceScreenCapture then rejects the request because
    // it requires a session.
    if (!qualityGate_.accepts(gateGeneration) || registry_->webRtcViewerId() != viewerId ||
        sessionOf(viewerId) != sessionId) {
        *result = std::unexpected(QStringLiteral("monitor selection belongs to a retired session"));
        co_return;
    }
    // Another display at the rate the session runs at.
    const std::int64_t frameRate = captureFrameRate_ > 0 ? captureFrameRate_ : kStartingCaptureFrameRate;
    auto replacing = replaceScreenCapture(viewerId, std::move(source), frameRate);
    *result = co_await std::move(replacing);
}

// Starts the new capture while the old one still runs, swaps the track on the existing sender,
// restores the confirmed quality and only then disposes the old stream. A failure before the swap
// therefore leaves the viewer on the old picture.
QCoro::Task<std::expected<void, QString>> HostWebRtcTransport::replaceScreenCapture(QString viewerId,
                                                                                    webrtc::DesktopSource source,
                                                                                    std::int64_t frameRate) {
    // These copies identify the capture being replaced; the checks after each suspension compare
    // the members with them.
    const std::shared_ptr<webrtc::PeerConnection> peer = peer_;
    const std::shared_ptr<webrtc::MediaStream> stream = capturedStream_;
    const std::optional<QString> session = sessionOf(viewerId);
    if (!peer || !stream || !session)
        co_return std::unexpected(QStringLiteral("monitor selection has no active capture"));
    auto constraints =
        localScreenCaptureConstraints(QString::fromStdString(source.id), registry_->webRtcCaptureCursor(), frameRate);
    if (!constraints) co_return std::unexpected(constraints.error());
    auto request =
        awaitCaptureOperation<HostCapturedStream>(requestScreenCapture(peers_.mediaDevices(), *constraints), viewerId,
                                                  *session, lifecycle_->lifecycleGeneration(), disposeLateStream);
    const HostCaptureResult<HostCapturedStream> captured = co_await std::move(request);
    if (!captured) co_return std::unexpected(captured.error());
    const std::shared_ptr<webrtc::MediaStream> replacement = captured->stream;
    // Another replacement or a departure may have happened during the request. The new stream has
    // no owner yet, so it is disposed here.
    if (registry_->webRtcViewerId() != viewerId || peer_ != peer || capturedStream_ != stream) {
        disposeCapturedStream(replacement);
        co_return std::unexpected(QStringLiteral("monitor selection belongs to a retired capture"));
    }
    const auto videoTracks = replacement->videoTracks();
    if (videoTracks.empty()) {
        disposeCapturedStream(replacement);
        co_return std::unexpected(QStringLiteral("the picked display produced no video track"));
    }

    // Unlike the check above, this one also compares the session, so the same viewer returning
    // with a new session does not count as the owner.
    const auto ownsSender = [&] {
        return registry_->webRtcViewerId() == viewerId && sessionOf(viewerId) == session && peer_ == peer &&
               capturedStream_ == stream;
    };
    bool replaced = false;
    // Once the sender carries the new track, a failure leaves the viewer on a picture whose
    // encoding nobody knows: its session ends.
    const auto fail = [&](const QString& error) -> std::expected<void, QString> {
        // When ownership has passed on, the gate and the connection may serve a successor, so they
        // are left alone and only the replacement is disposed.
        if (replaced && ownsSender()) {
            qualityGate_.poison(qualityGate_.generation());
            webRtcViewerDisconnected(viewerId, true);
        }
        disposeCapturedStream(replacement);
        return std::unexpected(error);
    };
    const std::shared_ptr<webrtc::RtpSender> sender = videoSenderOf(*peer);
    if (!sender || !ownsSender()) co_return fail(QStringLiteral("the session has no current video sender to re-bind"));
    // Replacing the track on its sender keeps the negotiated connection, so no new offer and
    // answer are needed.
    if (const auto swapped = sender->replaceTrack(videoTracks.front()); !swapped) {
        co_return fail(QString::fromStdString(swapped.error().message()));
    }
    replaced = true;
    if (!ownsSender()) co_return fail(QStringLiteral("capture changed during replacement"));
    // Must come before the quality is restored, because applyTo below works with the dimensions of
    // the new display, not those of the old one.
    rememberCaptureDimensions(*videoTracks.front());
    if (confirmedQualityRequest_) {
        webrtc::RtpParameters parameters = sender->parameters();
        // Starts as false so that a request applyTo cannot apply also counts as a failure. Only
        // true passes the check below; an empty result fails as well.
        std::optional<bool> restored = false;
        if (confirmedQualityRequest_->applyTo(parameters, captureHeight_, captureWidth_)) {
            try {
                auto setting = setSenderParameters(sender, parameters, kSenderOperationLimit);
                restored = co_await std::move(setting);
            } catch (...) {
                // Turning the exception into false sends it through fail, which disposes the
                // replacement and ends the session if it is still owned.
                restored = false;
            }
        }
        if (restored != true) co_return fail(QStringLiteral("new monitor could not restore confirmed quality"));
        if (!ownsSender()) co_return fail(QStringLiteral("capture changed while restoring quality"));
    }
    // No suspension follows the last ownership check, so these members change together. The local
    // stream still refers to the old capture, which can be released now that the sender carries
    // the new track.
    capturedStream_ = replacement;
    capturedSource_ = std::move(source);
    captureFrameRate_ = frameRate;
    disposeCapturedStream(stream);
    co_return std::expected<void, QString>();
}

// Captures the current display again at another rate, then compares the request with the rate the
// new track reports. An equal rate returns at once without a new capture.
QCoro::Task<std::expected<void, QString>> HostWebRtcTransport::captureAtFrameRate(QString viewerId,
                                                                                  std::int64_t frameRate) {
    if (frameRate == captureFrameRate_) co_return std::expected<void, QString>();
    if (!capturedSource_) co_return std::unexpected(QStringLiteral("the capture's display is unknown"));
    // The source is copied into the call, because replaceScreenCapture moves its own argument back
    // into capturedSource_.
    auto replacing = replaceScreenCapture(viewerId, *capturedSource_, frameRate);
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return replaced;
    const auto settings = capturedStream_ && !capturedStream_->videoTracks().empty()
                              ? capturedStream_->videoTracks().front()->settings()
                              : std::nullopt;
    if (!settings || settings->frameRate != frameRate) {
        // The new capture stays in use although an error is returned, so the reported rate is
        // recorded. If 120 was asked for and the track reports 60, captureFrameRate_ becomes 60.
        // Without settings it becomes 0, which makes performRebind use kStartingCaptureFrameRate.
        captureFrameRate_ = settings ? settings->frameRate : 0;
        co_return std::unexpected(
            QStringLiteral("the capture runs at %1 frames per second")
                .arg(settings ? QString::number(settings->frameRate) : QStringLiteral("unknown")));
    }
    co_return std::expected<void, QString>();
}

}  // namespace lumaris::app
