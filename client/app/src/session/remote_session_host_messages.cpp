/*
 * Reads the host's text messages and passes each to the part of the session that owns its topic. A
 * message goes through the size check, JSON parsing and a check of its type field, and
 * dispatchHostMessage then picks the handler by that type. Bad input is refused and logged without
 * ending the session, and exceptions from handlers stop in handleInputChannelMessage. The handlers
 * update session state, complete waiting requests or tell a listener.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include "core/remote_input_capability.hpp"
#include "core/task_start.hpp"
#include "core/webrtc_cursor_policy.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// What the host writes on the reliable input channel (or the companion's channel), read in order.
namespace lumaris::app {
namespace {

constexpr qsizetype kMaximumImageChunkFrameBytes = 0xF000;
const QString kUnhandled = QStringLiteral("Failed to handle input channel message");

}  // namespace

void RemoteSessionNotifier::readHostMessages(const webrtc::DataChannel* channel, std::function<bool()> current) {
    // With this object as context, Qt drops the connection when the notifier is destroyed;
    // current() covers the other case, a channel that has been replaced while the notifier lives
    // on.
    QObject::connect(channel, &webrtc::DataChannel::messageReceived, this,
                     [this, current](const webrtc::DataChannelMessage& message) {
                         if (current()) handleInputChannelMessage(message);
                     });
    // The engine delivers no message over its limit, which is the size the connection announced.
    QObject::connect(channel, &webrtc::DataChannel::oversizedMessageRefused, this, [this, current] {
        if (!disposed_ && current()) refuse(QStringLiteral("Dropping oversized input-channel message"));
    });
}

void RemoteSessionNotifier::handleInputChannelMessage(const webrtc::DataChannelMessage& message) {
    if (disposed_ || message.isBinary()) return;
    const QString text = QString::fromUtf8(message.text().data(), static_cast<qsizetype>(message.text().size()));
    // Checked before parsing, to spare the work on a large frame. The search covers the whole
    // text, so the quoted word counts wherever it stands. The size is that of the raw UTF-8 bytes,
    // not of the QString, whose length is in UTF-16 units: 30000 characters of three bytes each
    // are 90000 bytes and exceed the limit of 61440.
    if ((text.contains(u"\"image_chunk\"") || text.contains(u"\"text_chunk\"")) &&
        message.text().size() > kMaximumImageChunkFrameBytes) {
        refuse(QStringLiteral("Dropping oversized clipboard image chunk frame"));
        return;
    }
    try {
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        const QJsonValue type = document.object().value(u"type");
        // Broken JSON and non-objects are refused, as is a type that is not a string. A missing
        // type passes as an empty string, matches no branch below and is ignored without a log
        // line.
        if (!document.isObject() || !(type.isString() || type.isUndefined())) {
            refuse(kUnhandled);
            return;
        }
        dispatchHostMessage(type.toString(), document.object());
    } catch (...) {
        // Also catches what a handler throws, so that no exception travels back into the signal
        // that delivered the message.
        refuse(kUnhandled);
    }
}

void RemoteSessionNotifier::dispatchHostMessage(const QString& type, const QJsonObject& message) {
    if (type == u"host_stats") {
        handleHostStats(message);
    } else if (type == u"cursor") {
        handleCursorMessage(message);
    } else if (type == u"cursor_policy") {
        const auto policy = parseWebRtcCursorPolicy(message);
        if (!policy) {
            refuse(QStringLiteral("Ignoring malformed WebRTC cursor policy"));
            return;
        }
        updateState({.cursorEmbeddedInVideo = *policy});
    } else if (type == u"input_capability") {
        const auto capability = parseRemoteInputCapability(message);
        if (!capability) {
            refuse(QStringLiteral("Ignoring malformed remote input capability"));
            return;
        }
        // The reason is cleared when input is enabled or when the host gives none. A disabled
        // message with a reason stores that reason and leaves the clear flag false; one without a
        // reason raises the flag, so an old text does not linger.
        updateState({.remoteInputAvailable = capability->enabled,
                     .remoteInputUnavailableReason = capability->enabled ? std::nullopt : capability->reason,
                     .clearRemoteInputUnavailableReason = capability->enabled || !capability->reason});
    } else if (type == u"host_control_capability") {
        handleHostControlCapability(message);
    } else if (type == u"host_control_result") {
        handleHostControlResult(message);
    } else if (type == u"display_modes") {
        handleDisplayModesMessage(message);
    } else if (type == u"display_change_result") {
        static const QString kKind = QStringLiteral("Host display change result");
        // Missing numbers read as 0 and a missing ok as false, so an empty result is recorded as
        // "0x0 ok=false".
        record(kKind, kKind + QStringLiteral(": %1x%2 ok=%3")
                                  .arg(message.value(u"width").toDouble())
                                  .arg(message.value(u"height").toDouble())
                                  .arg(message.value(u"ok").toBool() ? u"true" : u"false"));
    } else if (type == u"quality_result") {
        const QJsonValue requestId = message.value(u"request_id");
        const QJsonValue reason = message.value(u"reason");
        // Without a string id there is no request to complete, so the message is dropped.
        if (!requestId.isString()) return;
        // As with host control, anything but the JSON value true is a failure; a reason that is
        // not text is passed on as absent.
        quality_->completeRequest(requestId.toString(), message.value(u"ok") == QJsonValue(true),
                                  reason.isString() ? std::optional(reason.toString()) : std::nullopt);
    } else if (type == u"monitor_info") {
        monitors_.handleMonitorInfo(message);
    } else if (type == u"clipboard") {
        clipboard_.enqueueIncomingClipboard(message);
    }
}

void RemoteSessionNotifier::refuse(const QString& kind, const QString& line) {
    // The kind is handed over apart from the line, so callers keep it constant and put changing
    // figures into the line. Without a line, the kind is the text.
    refusals_.refuse({}, kind, line.isEmpty() ? kind : line);
}

void RemoteSessionNotifier::record(const QString& kind, const QString& line, QtMsgType level) {
    refusals_.log(level, {}, kind, line);
}

void RemoteSessionNotifier::handleHostStats(const QJsonObject& message) {
    const QString encoder = message.value(u"encoderName").toString();
    qCDebug(remoteSessionLog).noquote() << QStringLiteral("Received host stats: encodeTime=%1ms, encoder=%2")
                                               .arg(message.value(u"encodeTimeMs").toDouble())
                                               .arg(encoder);
    // Stats without an encoder name leave the previous summary in place.
    if (encoder.isEmpty()) return;
    // The name is captured by value, because the update may run after this message is gone.
    publishLater([encoder](SessionState& state) { state.stats.hostSummary = encoder; });
}

void RemoteSessionNotifier::handleDisplayModesMessage(const QJsonObject& message) {
    HostDisplayModes read = readHostDisplayModes(message);
    // Modes over the limit are counted, not treated as an error: the kept ones are still used, and
    // the refusal says how many were left out.
    if (read.kept.ignored > 0) {
        static const QString kKind =
            QStringLiteral("Ignoring host display modes beyond %1").arg(kMaximumHostDisplayModes);
        refuse(kKind, QStringLiteral("Ignoring %1 host display modes beyond %2")
                          .arg(read.kept.ignored)
                          .arg(kMaximumHostDisplayModes));
    }
    // Replaces the whole list, so modes missing from the newest message disappear. The ignored
    // count has been read by now, before the modes are moved out.
    hostDisplayModes_ = std::move(read.kept.modes);
    currentHostDisplaySize_ = read.current;
    const QString current =
        currentHostDisplaySize_
            ? QStringLiteral("%1x%2").arg(currentHostDisplaySize_->width()).arg(currentHostDisplaySize_->height())
            : QStringLiteral("null");
    record(QStringLiteral("Received host display modes"),
           QStringLiteral("Received %1 host display modes, current=%2").arg(hostDisplayModes_.size()).arg(current));
    // Called after both fields are stored, so a listener that reads them back sees the same
    // values; the current size may be empty.
    if (displayModesListener_) displayModesListener_(hostDisplayModes_, currentHostDisplaySize_);
}

}  // namespace lumaris::app
