/*
 * Answers monitor control requests and carries out display switches. A request lists the screens,
 * applies a selection if it asks for one, and is then answered with the count and the index now in
 * force. The index has two homes: the registry keeps one per GameStream viewer, and
 * selectedMonitorIndex_ serves everything else. Each is written only after the switch steps before
 * it succeeded, so a failed switch is answered with the old index.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include <nlohmann/json.hpp>

#include "core/json_number.hpp"
#include "host/host_viewer_service.hpp"
#include "host/host_webrtc_transport.hpp"

// Which of the host's displays a viewer sees, and the switch to another one: the WebRTC capture
// is rebound on the video sender, a GameStream viewer's display is switched in the native host.
namespace lumaris::app {

namespace {

// Selections without a viewer id share this key, so they exclude one another as those of a single
// viewer do.
const QString kNoViewerSwitch = QStringLiteral("__webrtc__");

// The picked index as the viewer wrote it.
QString pickText(const QJsonValue& value) {
    if (value.isUndefined()) return QStringLiteral("null");
    // QJsonDocument takes only an array or object at the top, so the value is wrapped in an array
    // and the brackets are cut off again: 7 becomes [7] and then 7. A string keeps its quotes.
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// Removes the viewer's key once its selection ends, however it ends.
class MonitorSwitchClaim {
public:
    // Does not insert the key; the caller must have done so, after checking that no other
    // selection holds it.
    MonitorSwitchClaim(std::set<QString>& inFlight, QString key) : inFlight_(inFlight), key_(std::move(key)) {}
    ~MonitorSwitchClaim() { inFlight_.erase(key_); }
    // A copy would erase the key when it ends, while the first selection is still running.
    MonitorSwitchClaim(const MonitorSwitchClaim&) = delete;
    MonitorSwitchClaim& operator=(const MonitorSwitchClaim&) = delete;

private:
    // The set must outlive the claim, which lives in the frame of a suspended coroutine.
    std::set<QString>& inFlight_;
    const QString key_;
};

}  // namespace

// A viewer that is not a GameStream viewer, or no viewer at all, gets the shared index.
int HostWebRtcTransport::monitorIndexForViewer(const std::optional<QString>& viewerId) const {
    if (viewerId && registry_ && registry_->isGameStreamViewer(*viewerId)) {
        return registry_->gameStreamMonitorIndex(*viewerId);
    }
    return selectedMonitorIndex_;
}

QCoro::Task<std::expected<std::vector<webrtc::DesktopSource>, QString>> HostWebRtcTransport::screenSources() {
    auto listing = listScreenSources(peers_.mediaDevices());
    co_return co_await std::move(listing);
}

std::optional<GameStreamDisplaySelection> HostWebRtcTransport::gameStreamDisplaySelection(
    const QString& viewerId) const {
    return registry_ ? registry_->gameStreamDisplaySelection(viewerId) : std::nullopt;
}

QCoro::Task<> HostWebRtcTransport::handleMonitorControlMessage(QJsonObject message, webrtc::DataChannel* replies,
                                                               std::optional<QString> viewerId) {
    // Held weakly: the channel may go while the switch runs.
    auto answering = answerMonitorControl(std::move(message), replyChannel(replies), std::move(viewerId));
    co_await std::move(answering);
}

// Any message type other than select_monitor is treated as a plain query and goes straight to the
// answer. The reply channel is locked only after the waits, so a slow switch does not keep it
// alive.
QCoro::Task<> HostWebRtcTransport::answerMonitorControl(QJsonObject message, std::weak_ptr<webrtc::DataChannel> replies,
                                                        std::optional<QString> viewerId) {
    const auto sessionNow = [&] { return viewerId ? sessionOf(*viewerId) : std::nullopt; };
    const std::optional<QString> session = sessionNow();
    auto listing = screenSources();
    auto sources = co_await std::move(listing);
    const QString viewer = viewerId.value_or(QString());
    if (!sources) {
        const QString failure = QStringLiteral("Could not enumerate displays for monitor control");
        records_.log(QtWarningMsg, viewer, failure, failure + QStringLiteral(": ") + sources.error());
        // The request goes on with an empty list: a selection is then refused as out of range, and
        // the viewer still gets an answer.
        sources = std::vector<webrtc::DesktopSource>();
    }
    // The viewer may have left or reconnected during the listing, and the request belongs to the
    // old session. Without a viewer id both sides are empty and the check passes.
    if (sessionNow() != session) co_return;
    const auto count = static_cast<std::int64_t>(sources->size());
    if (message.value(u"type").toString() == u"select_monitor") {
        const QJsonValue pick = message.value(u"index");
        const auto index = wholeJsonNumber(pick);
        // With 2 displays, 0 and 1 are accepted while 2 and -1 are refused. The range check is
        // also what makes the casts below lossless.
        if (index && *index >= 0 && *index < count) {
            auto selecting = applyMonitorSelection(viewerId, static_cast<int>(*index),
                                                   (*sources)[static_cast<std::size_t>(*index)], std::nullopt);
            co_await std::move(selecting);
        } else {
            records_.refuse(viewer, QStringLiteral("Ignoring out-of-range monitor selection"),
                            QStringLiteral("Ignoring out-of-range monitor selection %1 (%2 displays)")
                                .arg(pickText(pick))
                                .arg(count));
        }
    }
    const std::shared_ptr<webrtc::DataChannel> channel = replies.lock();
    if (!channel || channel->state() != webrtc::DataChannelState::Open) co_return;
    // A count of 0, as after a failed listing, is reported as 1. The index is read here, after the
    // selection, so it shows what really took effect.
    const nlohmann::ordered_json info{
        {"type", "monitor_info"}, {"count", count == 0 ? 1 : count}, {"index", monitorIndexForViewer(viewerId)}};
    if (const auto sent = channel->send(info.dump()); !sent) {
        const QString failure = QStringLiteral("Could not answer a monitor control request");
        records_.log(QtWarningMsg, viewer, failure,
                     failure + QStringLiteral(": ") + QString::fromStdString(sent.error().message()));
    }
}

// Switches one viewer's display, with at most one switch per viewer in flight; a further pick is
// noted and dropped, not queued. Every early return leaves the recorded index unchanged.
QCoro::Task<> HostWebRtcTransport::applyMonitorSelection(std::optional<QString> viewerId, int index,
                                                         webrtc::DesktopSource source,
                                                         std::optional<QString> launchToken) {
    const QString key = viewerId.value_or(kNoViewerSwitch);
    const QString viewer = viewerId.value_or(QString());
    if (monitorSwitchesInFlight_.contains(key)) {
        records_.note(viewer, QStringLiteral("Monitor switch already in progress"),
                      QStringLiteral("Monitor switch already in progress for %1; ignoring pick %2")
                          .arg(viewerId.value_or(QStringLiteral("WebRTC")))
                          .arg(index));
        co_return;
    }
    monitorSwitchesInFlight_.insert(key);
    // From here on each way out, including an exception, frees the key.
    const MonitorSwitchClaim claim(monitorSwitchesInFlight_, key);

    const bool gameStream = viewerId && registry_->isGameStreamViewer(*viewerId);
    const bool webRtc = viewerId && registry_->webRtcViewerId() == viewerId;
    const std::optional<QString> session = viewerId ? sessionOf(*viewerId) : std::nullopt;
    const std::shared_ptr<webrtc::PeerConnection> peer = peer_;
    // Dereferences viewerId, so it may be called only when webRtc is true. It compares with the
    // session and peer taken before the waits, which catches a viewer who reconnected under the
    // same id.
    const auto stillOwned = [&] {
        return registry_->webRtcViewerId() == viewerId && sessionOf(*viewerId) == session && peer_ == peer;
    };
    // Picking the current display is a no-op, except for a GameStream viewer with no display
    // selection recorded: its index may match although no display was ever chosen, so the switch
    // must run.
    if (index == monitorIndexForViewer(viewerId) &&
        !(gameStream && !registry_->gameStreamDisplaySelection(*viewerId))) {
        co_return;
    }
    if (!gameStream && !webRtc) {
        const QString refusal = QStringLiteral("Ignoring monitor selection for inactive viewer");
        records_.refuse(viewer, refusal, refusal + u' ' + viewer);
        co_return;
    }
    // Rebinding comes first because it can fail; the native display and the index then still agree
    // with the old capture.
    if (webRtc && capturedStream_) {
        auto rebinding = rebindScreenCapture(*viewerId, source);
        const auto rebound = co_await std::move(rebinding);
        if (!rebound) {
            records_.log(QtWarningMsg, viewer, QStringLiteral("Could not switch capture to another monitor"),
                         QStringLiteral("Could not switch capture to monitor %1: %2").arg(index).arg(rebound.error()));
            co_return;
        }
    }
    bool numeric = false;
    // The native side takes a numeric display id. When the source id is not a number, the native
    // steps are skipped and the index is still recorded.
    const std::uint32_t displayId = QString::fromStdString(source.id).toUInt(&numeric);
    if (gameStream && numeric) {
        auto switching = registry_->switchGameStreamDisplay(*viewerId, displayId, std::move(launchToken));
        if (!co_await std::move(switching)) co_return;
    }
    if (webRtc && numeric) {
        // The rebind may have waited, and the native capture must not be moved on behalf of a
        // viewer who has since been replaced.
        if (!stillOwned()) co_return;
        native_.setCaptureDisplay(displayId);
    }
    // Repeated because the check above is skipped for an id that is not numeric.
    if (webRtc && !stillOwned()) co_return;
    if (gameStream) {
        registry_->recordGameStreamMonitor(*viewerId, index);
    } else {
        selectedMonitorIndex_ = index;
    }
    records_.note(viewer, QStringLiteral("Now capturing another monitor"),
                  QStringLiteral("%1 now capturing monitor %2 (%3)")
                      .arg(viewer)
                      .arg(index)
                      .arg(QString::fromStdString(source.name)));
}

// Reports one mode at most, the size being captured now, and sends nothing if the channel is gone
// or not open.
void HostWebRtcTransport::answerDisplayModes(std::weak_ptr<webrtc::DataChannel> replies) const {
    const std::shared_ptr<webrtc::DataChannel> channel = replies.lock();
    if (!channel || channel->state() != webrtc::DataChannelState::Open) return;
    std::optional<webrtc::TrackSettings> size;
    if (capturedStream_ && !capturedStream_->videoTracks().empty()) {
        size = capturedStream_->videoTracks().front()->settings();
    }
    // Width and height fall back separately: a positive value from the live track wins, then the
    // stored capture size, then 0. A track that reports 0 by 0 with a stored 1920 by 1080 gives
    // 1920 by 1080.
    const int width = size && size->width > 0 ? size->width : captureWidth_.value_or(0);
    const int height = size && size->height > 0 ? size->height : captureHeight_.value_or(0);
    nlohmann::ordered_json modes = nlohmann::ordered_json::array();
    // With either dimension unknown the list stays empty, while the current entry is still sent
    // and carries the 0.
    if (width > 0 && height > 0) modes.push_back({{"width", width}, {"height", height}, {"refresh", 0}});
    const nlohmann::ordered_json answer{
        {"type", "display_modes"}, {"modes", modes}, {"current", {{"width", width}, {"height", height}}}};
    if (const auto sent = channel->send(answer.dump()); !sent) {
        const QString failure = QStringLiteral("Could not answer a display modes request");
        records_.log(QtWarningMsg, registry_ ? registry_->webRtcViewerId().value_or(QString()) : QString(), failure,
                     failure + QStringLiteral(": ") + QString::fromStdString(sent.error().message()));
    }
}

}  // namespace lumaris::app
