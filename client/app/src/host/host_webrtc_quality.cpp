/*
 * Freezes the arrival time, gate generation, viewer and session of a quality message in a ticket,
 * then carries the ticket through the sender queue. The work can suspend while the capture changes
 * its rate and while the sender takes its parameters, so the live registry, peer and gate are
 * compared with the ticket again after each of these waits. Most refusals only send a reason back,
 * but a sender that gives no answer in time poisons the gate and takes the viewer down. Exceptions
 * end in a log record, so the queue goes on to the next request.
 */
#include <QCoroFuture>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/bounded_task.hpp"
#include "core/task_start.hpp"
#include "host/host_viewer_service.hpp"
#include "host/host_webrtc_transport.hpp"

// The viewer's quality requests: each is applied to the capture's frame rate and to the video
// sender of the main connection in its turn on the sender queue, within 4 s of its receipt, and
// answered once while its session lasts.
namespace lumaris::app {

namespace {

constexpr std::chrono::seconds kQualityDeadline{4};

// An id that is not a string or is over the limit is left out of the answer instead of being cut,
// since a shortened id would match no request. An id of exactly the maximum length still passes.
std::optional<QString> echoedRequestId(const QJsonObject& message) {
    const QJsonValue id = message.value(u"request_id");
    if (!id.isString() || id.toString().size() > WebRtcQualityRequest::kMaximumRequestIdLength) return std::nullopt;
    return id.toString();
}

// Uses the JSON writer so that the log shows the scale just as the reply carries it: 2.0 reads
// "2.0" in both.
QString numberText(double value) {
    return QString::fromStdString(nlohmann::json(value).dump());
}

QString limitText(const std::optional<int>& limit) {
    return limit ? QString::number(*limit) : QStringLiteral("native");
}

// A size of zero or less counts as unknown, which later refuses requests that limit that side.
std::optional<int> positiveDimension(int value) {
    return value > 0 ? std::optional(value) : std::nullopt;
}

}  // namespace

// The ticket is filled here, at receipt, so time spent in the queue counts against the deadline
// and a session change before its turn can be noticed. The weak channel pointer does not keep a
// closed channel alive. The returned task is dropped: it starts at once and handles its own
// exceptions.
void HostWebRtcTransport::queueWebRtcQualityRequest(QJsonObject message, std::weak_ptr<webrtc::DataChannel> replies) {
    const std::optional<QString> viewerId = registry_ ? registry_->webRtcViewerId() : std::nullopt;
    runQualityRequest({
        .message = std::move(message),
        .replies = std::move(replies),
        .received = clock_.steadyNow(),
        .gateGeneration = qualityGate_.generation(),
        .sessionId = viewerId ? sessionOf(*viewerId) : std::nullopt,
        .viewerId = viewerId,
    });
}

QCoro::Task<> HostWebRtcTransport::runQualityRequest(QualityTicket ticket) {
    // Copies the ticket, because the operation may run long after this call's caller has returned.
    HostSerialQueue::Operation operation = [this, ticket] { return applyWebRtcQuality(ticket); };
    try {
        auto turn = videoSenderOperations_.run(std::move(operation));
        co_await std::move(turn);
    } catch (...) {
        const QString failure = QStringLiteral("WebRTC quality operation failed");
        records_.log(QtWarningMsg, ticket.viewerId.value_or(QString()), failure,
                     failure + QStringLiteral(": ") + describeFailure(std::current_exception()));
    }
}

// Turns an exception into an "apply_failed" answer, so the queue sees a normal end. The handler in
// runQualityRequest is left for what the queue itself throws or what escapes from here.
QCoro::Task<> HostWebRtcTransport::applyWebRtcQuality(QualityTicket ticket) {
    try {
        auto applying = applyQualityRequest(ticket);
        co_await std::move(applying);
    } catch (...) {
        const QString failure = QStringLiteral("Failed to apply WebRTC quality");
        records_.log(QtWarningMsg, ticket.viewerId.value_or(QString()), failure,
                     failure + QStringLiteral(": ") + describeFailure(std::current_exception()));
        replyQuality(ticket, false, QStringLiteral("apply_failed"));
    }
}

QCoro::Task<> HostWebRtcTransport::applyQualityRequest(QualityTicket ticket) {
    const auto request = WebRtcQualityRequest::fromMessage(ticket.message);
    if (!request) co_return replyQuality(ticket, false, QStringLiteral("invalid_request"));
    // A strong reference keeps the peer alive across the waits, so the pointer comparison below
    // cannot match a new peer at a reused address.
    const std::shared_ptr<webrtc::PeerConnection> peer = peer_;
    if (!peer || !ticket.viewerId || !ticket.sessionId)
        co_return replyQuality(ticket, false, QStringLiteral("inactive_session"));
    const std::int64_t generation = ticket.gateGeneration;
    if (!qualityGate_.accepts(generation))
        co_return replyQuality(ticket, false, QStringLiteral("quality_session_retired"));
    // Refuses before anything is changed. A request that waited 3.9 s still goes on, with 100 ms
    // left for all the rest; one that waited 4 s does not.
    if (clock_.steadyNow() - ticket.received >= kQualityDeadline) {
        co_return replyQuality(ticket, false, QStringLiteral("request_expired"));
    }

    // Viewer, session and peer must all match, since the same viewer can come back with a new
    // session or a new peer. It dereferences the viewer id, so it may only be called after the
    // check above that the id is set.
    const auto owns = [&] {
        return registry_->webRtcViewerId() == ticket.viewerId && sessionOf(*ticket.viewerId) == ticket.sessionId &&
               peer_ == peer;
    };
    const auto& senders = peer->senders();
    const auto video = std::ranges::find_if(senders, [](const std::shared_ptr<webrtc::RtpSender>& sender) {
        return sender->track() && sender->track()->kind() == webrtc::MediaKind::Video;
    });
    if (video == senders.end() || !owns())
        co_return replyQuality(ticket, false, QStringLiteral("video_sender_unavailable"));
    const std::shared_ptr<webrtc::RtpSender> sender = *video;

    const std::shared_ptr<webrtc::MediaStream> stream = capturedStream_;
    const auto size = sender->track()->settings();
    if (!owns() || capturedStream_ != stream || !qualityGate_.accepts(generation)) {
        co_return replyQuality(ticket, false, QStringLiteral("capture_changed"));
    }
    captureWidth_ = size ? positiveDimension(size->width) : std::nullopt;
    captureHeight_ = size ? positiveDimension(size->height) : std::nullopt;
    // Without the capture's size no scale can be worked out for a limit. A request that limits
    // neither side needs no size and goes on.
    if ((request->width && !captureWidth_) || (request->height && !captureHeight_)) {
        co_return replyQuality(ticket, false, QStringLiteral("capture_dimensions_unavailable"));
    }
    // The sender's maximum alone would leave the capture at its own rate and the viewer short of
    // what it was told it gets.
    const std::int64_t frameRate = std::clamp<std::int64_t>(request->fps, 1, kMaximumCaptureFrameRate);
    // The capture is left untouched when it already has this rate, for instance when only the
    // bitrate changes.
    if (frameRate != captureFrameRate_) {
        auto recapturing = captureAtFrameRate(*ticket.viewerId, frameRate);
        const auto recaptured = co_await std::move(recapturing);
        if (!recaptured) {
            records_.log(QtWarningMsg, *ticket.viewerId, QStringLiteral("Could not capture at the requested rate"),
                         QStringLiteral("Could not capture at %1fps: %2").arg(frameRate).arg(recaptured.error()));
            co_return replyQuality(ticket, false, QStringLiteral("capture_rate_unavailable"));
        }
        if (!owns() || !qualityGate_.accepts(generation))
            co_return replyQuality(ticket, false, QStringLiteral("capture_changed"));
    }
    // Read after the recapture, so the changes start from the sender's present parameters and not
    // from a copy made before the wait.
    webrtc::RtpParameters parameters = sender->parameters();
    if (!request->applyTo(parameters, captureHeight_, captureWidth_)) {
        co_return replyQuality(ticket, false, QStringLiteral("encoding_parameters_unavailable"));
    }
    const double scale = request->scaleFor(captureHeight_, captureWidth_);
    if (!owns() || !qualityGate_.accepts(generation))
        co_return replyQuality(ticket, false, QStringLiteral("stale_session"));

    // What the queue and the recapture left of the deadline: 2.5 s after receipt this is 1500 ms.
    // With less than 1 ms it is zero, the sender is not asked, and the empty answer takes the
    // timeout path below.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        kQualityDeadline - (clock_.steadyNow() - ticket.received));
    std::optional<bool> accepted;
    if (remaining > std::chrono::milliseconds::zero()) {
        auto setting = setSenderParameters(sender, parameters, remaining);
        accepted = co_await std::move(setting);
    }
    if (!accepted) {
        // The encoder's state is unknown now: no later request of this session may trust it.
        if (!owns() || qualityGate_.generation() != generation) co_return;
        qualityGate_.poison(generation);
        // Answered before the disconnect, which detaches the reliable channel; replyQuality would
        // then send nothing.
        replyQuality(ticket, false, QStringLiteral("encoder_timeout"));
        if (owns()) {
            auto leaving = webRtcViewerDisconnected(*ticket.viewerId, true);
            co_await std::move(leaving);
        }
        co_return;
    }
    if (!*accepted) co_return replyQuality(ticket, false, QStringLiteral("encoder_rejected"));
    if (!owns() || !qualityGate_.accepts(generation)) co_return;

    records_.note(*ticket.viewerId, QStringLiteral("Applied WebRTC quality"),
                  QStringLiteral("Applied WebRTC quality: %1x%2, %3kbps, %4fps, scale=%5")
                      .arg(limitText(request->width), limitText(request->height))
                      .arg(request->bitrate)
                      .arg(request->fps)
                      .arg(numberText(scale)));
    // Kept only once the sender has accepted the request and the session still holds; the teardown
    // clears it.
    confirmedQualityRequest_ = request;
    replyQuality(ticket, true, QStringLiteral("applied"), scale);
}

// Gives the sender's answer, or nothing when the limit passes first. A failure of the call is
// thrown to the caller, which keeps it apart from a timeout and so from the forced disconnect.
QCoro::Task<std::optional<bool>> HostWebRtcTransport::setSenderParameters(std::shared_ptr<webrtc::RtpSender> sender,
                                                                          webrtc::RtpParameters parameters,
                                                                          std::chrono::milliseconds limit) {
    // Shared with the call instead of living in this frame, so an answer after the limit would
    // still have a place to go.
    const auto answer = std::make_shared<std::optional<bool>>();
    BoundedTask call = [this, sender, parameters, answer]() -> QCoro::Task<> {
        QFuture<bool> setting = setSenderParameters_(*sender, parameters);
        *answer = co_await setting;
    };
    std::exception_ptr failure;
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    BoundedTaskHandlers hooks{.onError = [&failure](std::exception_ptr error) { failure = error; }};
    const BoundedTaskOutcome outcome = co_await runBoundedTask(clock_, std::move(call), limit, std::move(hooks));
    if (failure) std::rethrow_exception(failure);
    if (outcome == BoundedTaskOutcome::TimedOut) co_return std::nullopt;
    // A call that ended without storing an answer counts as a refusal.
    co_return answer->value_or(false);
}

// Answers only on the channel the request came with, and only while that is the open, current
// reliable channel. A request from before a reconnect therefore cannot put its answer into the new
// session.
void HostWebRtcTransport::replyQuality(const QualityTicket& ticket, bool ok, const QString& reason,
                                       std::optional<double> scale) {
    const std::shared_ptr<webrtc::DataChannel> channel = ticket.replies.lock();
    if (!channel || channel->state() != webrtc::DataChannelState::Open || channel != reliableInputChannel_) return;
    nlohmann::ordered_json result{{"type", "quality_result"}};
    if (const auto id = echoedRequestId(ticket.message)) result["request_id"] = id->toStdString();
    result["ok"] = ok;
    result["reason"] = reason.toStdString();
    if (scale) result["scale"] = *scale;
    if (const auto sent = channel->send(result.dump()); !sent) {
        const QString failure = QStringLiteral("Could not send WebRTC quality result");
        records_.log(QtWarningMsg, ticket.viewerId.value_or(QString()), failure,
                     failure + QStringLiteral(": ") + QString::fromStdString(sent.error().message()));
    }
}

}  // namespace lumaris::app
