/*
 * Sends commands to the host over an open data channel and, for host-control commands, waits for
 * its acknowledgment. Such a command is stored under a fresh request id, sent, and then suspended
 * until the reply with that id arrives, the time limit passes or the session state is dropped. One
 * host-control command may be outstanding at a time: hostActionPending_ and the withdrawn
 * capability block the next until finishHostControlRequest releases them. Display mode requests do
 * not wait; their replies come in later as separate host messages.
 */
#include <QUuid>

#include "core/task_start.hpp"
#include "session/host_control_confirmation.hpp"
#include "session/remote_session_log.hpp"
#include "session/remote_session_notifier.hpp"

// Host-control commands with their confirmation, and the host's display modes.
namespace lumaris::app {
namespace {

bool isOpen(const std::shared_ptr<webrtc::DataChannel>& channel) {
    return channel && channel->state() == webrtc::DataChannelState::Open;
}

}  // namespace

RemoteSessionNotifier::ChannelHandle RemoteSessionNotifier::openInputChannel() const {
    return isOpen(inputChannel_) ? inputChannel_ : ChannelHandle();
}

RemoteSessionNotifier::ChannelHandle RemoteSessionNotifier::monitorControlChannel() const {
    // The mode alone picks the channel. If the picked one is not open the result is null, with no
    // fall-back to the other.
    const ChannelHandle& channel = companionMode_ ? companionChannel_ : inputChannel_;
    return isOpen(channel) ? channel : ChannelHandle();
}

QCoro::Task<HostControlCommandResult> RemoteSessionNotifier::sendCtrlAltDel() {
    // The first text is the message type sent to the host, the second is used for log lines only.
    return sendHostControlCommand(QStringLiteral("sas"), QStringLiteral("host Ctrl+Alt+Del (SAS)"));
}

QCoro::Task<HostControlCommandResult> RemoteSessionNotifier::sendRestart() {
    return sendHostControlCommand(QStringLiteral("restart"), QStringLiteral("host restart"));
}

void RemoteSessionNotifier::setHostControlCapable(bool capable) {
    // Unchanged values return early, so listeners of the signal hear real changes only.
    if (hostControlCapable_ == capable) return;
    hostControlCapable_ = capable;
    Q_EMIT hostControlCapabilityChanged(capable);
}

QCoro::Task<HostControlCommandResult> RemoteSessionNotifier::sendHostControlCommand(QString command, QString label) {
    if (sessionWorkBlocked()) co_return HostControlCommandResult::Rejected;
    if (hostActionPending_) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Cannot request %1: a previous host action is unresolved").arg(label);
        // Indeterminate instead of Rejected, since the earlier action may still take effect on the
        // host.
        co_return HostControlCommandResult::Indeterminate;
    }
    if (!hostControlCapable_) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Cannot request %1: host did not advertise support").arg(label);
        co_return HostControlCommandResult::Rejected;
    }
    ChannelHandle channel = openInputChannel();
    // The companion channel serves as fall-back here whatever companionMode_ says.
    if (!channel && isOpen(companionChannel_)) channel = companionChannel_;
    if (!channel) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Cannot request %1: no reliable control channel is open").arg(label);
        co_return HostControlCommandResult::Rejected;
    }

    const Lifetime lifetime = lifetime_;
    const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto pending = std::make_shared<PendingHostControlRequest>(PendingHostControlRequest{.command = command});
    // Registered before the send, so that an acknowledgment finds its entry however quickly it
    // comes back.
    hostControlRequests_.insert(requestId, pending);
    hostActionPending_ = true;
    // Withdrawn while the command is open; finishHostControlRequest restores it.
    setHostControlCapable(false);

    // Stays Indeterminate unless the host gives a clear yes or no, so a timeout, a failed send and
    // a dropped session all report it.
    HostControlCommandResult result = HostControlCommandResult::Indeterminate;
    // The step owns copies of the channel, the pending request and the texts, so it does not
    // depend on this coroutine's locals.
    HostControlSendStep step = [this, lifetime, channel, pending, requestId, command,
                                label]() -> QCoro::Task<std::optional<bool>> {
        const InputMessage message{{"type", command.toStdString()}, {"request_id", requestId.toStdString()}};
        // Thrown so that a failed send leaves through the catch block below, which logs it.
        if (const auto sent = channel->send(message.dump()); !sent) throw std::runtime_error(sent.error().message());
        // No value means unknown, which is different from false, the host's refusal.
        if (lifetime.expired() || sessionWorkBlocked()) co_return std::nullopt;
        qCInfo(remoteSessionLog).noquote()
            << QStringLiteral("Requested %1; waiting for host acknowledgment").arg(label);
        // Set by finishHostControlRequest with the host's answer, or by forgetHostMessageState,
        // which leaves ok empty and so yields no value.
        co_await pending->completed->wait();
        co_return pending->ok;
    };
    try {
        const std::optional<bool> confirmed = co_await tracker_.track(
            awaitHostControlConfirmation(clock_, std::move(step), kHostControlConfirmationLimit));
        if (!confirmed) {
            if (!lifetime.expired()) {
                qCWarning(remoteSessionLog).noquote()
                    << QStringLiteral("Delivery of %1 could not be confirmed").arg(label);
            }
        } else {
            // True becomes Accepted and false becomes Rejected; an empty value was handled above
            // and keeps Indeterminate.
            result = *confirmed ? HostControlCommandResult::Accepted : HostControlCommandResult::Rejected;
        }
    } catch (...) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Failed to request %1: %2").arg(label, describeFailure(std::current_exception()));
    }
    // After an acknowledgment the entry is already gone and this does nothing; after a timeout or
    // failure it removes the entry and lets the next command through.
    if (!lifetime.expired()) finishHostControlRequest(requestId, std::nullopt);
    co_return result;
}

// Removes the request once and frees the way for the next one; false when it was gone already.
bool RemoteSessionNotifier::finishHostControlRequest(const QString& requestId, std::optional<bool> ok) {
    // take gives a null pointer for an unknown id. That is also why a request dropped by
    // forgetHostMessageState cannot raise the capability again when its coroutine ends.
    const auto pending = hostControlRequests_.take(requestId);
    if (!pending) return false;
    hostActionPending_ = false;
    // A request is sent only while the host is capable, so true puts back the state from before
    // it.
    if (!sessionWorkBlocked()) setHostControlCapable(true);
    if (!pending->completed->isSet()) {
        // Stored before the event is set, because the waiting step reads ok as soon as it resumes.
        pending->ok = ok;
        pending->completed->set();
    }
    return true;
}

void RemoteSessionNotifier::forgetHostMessageState() {
    // The map is emptied before anyone is woken, so a resumed command finds no entry of its own
    // left to finish.
    for (const auto& pending : std::exchange(hostControlRequests_, {})) {
        if (!pending->completed->isSet()) pending->completed->set();
    }
    hostActionPending_ = false;
    setHostControlCapable(false);
    cursor_.reset();
    hostDisplayModes_.clear();
    currentHostDisplaySize_.reset();
}

void RemoteSessionNotifier::handleHostControlCapability(const QJsonObject& message) {
    // A missing or non-numeric protocol reads as -1 and is refused like any version other than 1.
    if (message.value(u"protocol").toDouble(-1) != 1) {
        refuse(QStringLiteral("Ignoring unsupported host-control capability"));
        return;
    }
    // An announcement during an open command must not lift the block early; the capability returns
    // when that command finishes.
    if (!hostActionPending_) setHostControlCapable(true);
}

void RemoteSessionNotifier::handleHostControlResult(const QJsonObject& message) {
    const QJsonValue requestId = message.value(u"request_id");
    if (!requestId.isString()) return;
    const auto pending = hostControlRequests_.value(requestId.toString());
    // The action must repeat the command stored under this id: a "restart" reply to a "sas"
    // request is refused, and the request goes on waiting.
    if (!pending || pending->command != message.value(u"action").toString()) {
        refuse(QStringLiteral("Ignoring mismatched host-control acknowledgment"));
        return;
    }
    // Only the JSON value true counts as success; a missing field, 1 or the text "true" is taken
    // as a refusal.
    finishHostControlRequest(requestId.toString(), message.value(u"ok") == QJsonValue(true));
}

QCoro::Task<bool> RemoteSessionNotifier::sendQualitySettings(int width, int height, std::int64_t bitrate,
                                                             std::int64_t fps) {
    if (sessionWorkBlocked()) co_return false;
    // The order differs from the parameters above: bitrate, frame rate and height come first, and
    // width goes in as an option.
    co_return co_await tracker_.track(quality_->negotiate(bitrate, fps, height, {.width = width}));
}

void RemoteSessionNotifier::setAdaptiveQuality() {
    quality_->setAdaptive(false);
    qCInfo(remoteSessionLog) << "Adaptive quality disabled";
}

void RemoteSessionNotifier::requestDisplayModes() {
    if (sessionWorkBlocked()) return;
    // Only the input channel is tried here; the answer comes back as a "display_modes" message.
    const ChannelHandle channel = openInputChannel();
    if (!channel) {
        qCWarning(remoteSessionLog) << "Cannot request display modes: input channel not open";
        return;
    }
    if (const auto sent = channel->send(InputMessage{{"type", "list_display_modes"}}.dump()); !sent) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Failed to request display modes: ") + QString::fromStdString(sent.error().message());
        return;
    }
    qCInfo(remoteSessionLog) << "Requested host display modes";
}

void RemoteSessionNotifier::setHostDisplayResolution(int width, int height) {
    if (sessionWorkBlocked()) return;
    const ChannelHandle channel = openInputChannel();
    if (!channel) {
        qCWarning(remoteSessionLog) << "Cannot set host display resolution: input channel not open";
        return;
    }
    const InputMessage message{{"type", "set_display_resolution"}, {"width", width}, {"height", height}};
    if (const auto sent = channel->send(message.dump()); !sent) {
        qCWarning(remoteSessionLog).noquote() << QStringLiteral("Failed to set host display resolution: ") +
                                                     QString::fromStdString(sent.error().message());
        return;
    }
    // Logged once the message is sent; whether the host changed its resolution comes later in
    // "display_change_result".
    qCInfo(remoteSessionLog).noquote()
        << QStringLiteral("Requested host display resolution change to %1x%2").arg(width).arg(height);
}

}  // namespace lumaris::app
