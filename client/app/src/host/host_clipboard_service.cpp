/*
 * Ties one clipboard synchronisation to the viewer's clipboard channel: it starts when the channel
 * opens, is replaced when another opens and ends when the channel goes. Outgoing messages pass
 * through a callback that checks the lifecycle and the transport before it touches the channel.
 * Incoming ones arrive as text from the companion or as parsed JSON from the input channel, and
 * both end in the synchronisation's handleMessage. Until attach has run, clipboardChannelChanged
 * starts nothing and the callback drops what it is given.
 */
#include "host/host_clipboard_service.hpp"

#include <QJsonDocument>

#include "host/host_service_log.hpp"
#include "host/host_webrtc_transport.hpp"

namespace lumaris::app {

HostClipboardService::HostClipboardService(HostClipboardServiceParts parts)
    : clock_(parts.clock),
      records_(parts.records),
      clipboardSyncEnabled_(std::move(parts.clipboardSyncEnabled)),
      makeIo_(std::move(parts.makeIo)),
      monitors_(parts.monitors) {}

HostClipboardService::~HostClipboardService() {
    stopClipboardSync();
}

void HostClipboardService::attach(const HostLifecycle& lifecycle, const HostWebRtcTransport& transport) {
    lifecycle_ = &lifecycle;
    transport_ = &transport;
}

void HostClipboardService::startClipboardSync(webrtc::DataChannel& channel, std::int64_t generation) {
    // Stopped before the setting is read, so a channel that opens while the setting is off leaves
    // no older synchronisation running.
    stopClipboardSync();
    if (!clipboardSyncEnabled_()) {
        qCInfo(hostServiceLog) << "Clipboard sync is off in settings";
        return;
    }
    // Kept when a synchronisation ends and reused by the next, which holds only a reference to it.
    if (!io_) io_ = makeIo_();
    webrtc::DataChannel* const target = &channel;
    // The channel is only touched while the transport still holds it.
    auto send = [this, target, generation](const QByteArray& message) -> std::expected<void, QString> {
        // The target is compared as a pointer before it is used, since the channel may be gone by
        // now. A dropped message counts as success, so the synchronisation does not offer the same
        // content again at every poll.
        if (!lifecycle_ || !transport_ || lifecycle_->lifecycleGeneration() != generation || lifecycle_->isStopping() ||
            !transport_->isClipboardChannel(target)) {
            return {};
        }
        const auto sent = target->send(std::string_view(message.constData(), static_cast<std::size_t>(message.size())));
        if (!sent) return std::unexpected(QString::fromStdString(sent.error().message()));
        return {};
    };
    // The clipboard channel, the reliable input channel or the data companion's, is its owner's.
    const QString viewerId =
        transport_ ? transport_->companionOwner(HostCompanionTransport::Data).value_or(QString()) : QString();
    clipboardSync_ = std::make_unique<HostClipboardSync>(*io_, clock_, std::move(send), records_, viewerId);
    clipboardSync_->start();
    qCInfo(hostServiceLog) << "Clipboard sync started";
}

void HostClipboardService::stopClipboardSync() {
    if (!clipboardSync_) return;
    clipboardSync_->stop();
    clipboardSync_.reset();
}

void HostClipboardService::clipboardChannelChanged(webrtc::DataChannel* channel) {
    if (channel && lifecycle_) {
        startClipboardSync(*channel, lifecycle_->lifecycleGeneration());
    } else {
        stopClipboardSync();
    }
}

void HostClipboardService::handleDataChannelText(const QString& text, webrtc::DataChannel& channel) {
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) return;
    QJsonObject message = document.object();
    const QJsonValue type = message.value(u"type");
    // Monitor requests are consumed here even when nothing can handle them, and so never reach the
    // clipboard synchronisation.
    if (type == QStringLiteral("get_monitors") || type == QStringLiteral("select_monitor")) {
        if (monitors_ && transport_) {
            monitors_->handleMonitorControlMessage(std::move(message), &channel,
                                                   transport_->companionOwner(HostCompanionTransport::Data));
        }
        return;
    }
    if (clipboardSync_) clipboardSync_->handleMessage(message);
}

bool HostClipboardService::handleClipboardMessage(const QJsonObject& message) {
    if (message.value(u"type") != QStringLiteral("clipboard")) return false;
    // Without a running synchronisation the message is dropped but still reported as consumed.
    if (clipboardSync_) clipboardSync_->handleMessage(message);
    return true;
}

}  // namespace lumaris::app
