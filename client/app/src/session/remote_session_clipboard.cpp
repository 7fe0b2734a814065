/*
 * Decides when the clipboard mirror works: it arms the poll, queues the host's updates and follows
 * the sync setting. The reading, sending and applying run as coroutines handed to the tracker.
 * Those coroutines may be suspended when synchronisation stops, so stopClipboardSync does not wait
 * for them but changes the counters and the token they compare on resuming.
 */
#include "session/remote_session_clipboard.hpp"

#include "session/remote_session_log.hpp"

namespace lumaris::app {

QString ClipboardSendError::message() const {
    switch (failure) {
        case ClipboardSendFailure::Superseded:
            return QStringLiteral("Clipboard snapshot was superseded by a remote update");
        case ClipboardSendFailure::LegacyFrameTooLarge:
            return QStringLiteral("Legacy clipboard image frame exceeds the safe limit");
        case ClipboardSendFailure::ClosedDuringImage:
            return QStringLiteral("Clipboard data channel closed during image transfer");
        case ClipboardSendFailure::ClosedWhileDraining:
            return QStringLiteral("Clipboard data channel closed while draining");
        case ClipboardSendFailure::SendBufferStalled:
            return QStringLiteral("Clipboard data channel send buffer stalled");
        // Leaves the switch for the detail, the only case whose text is not fixed.
        case ClipboardSendFailure::Refused:
            break;
    }
    return detail;
}

// refusals_ and reassembler_ read the clock from context_, which must therefore stay declared
// before them.
RemoteSessionClipboard::RemoteSessionClipboard(RemoteSessionClipboardContext context)
    : context_(std::move(context)), refusals_(context_.clock, remoteSessionLog()), reassembler_(context_.clock) {}

ClipboardIo* RemoteSessionClipboard::io() {
    // The factory is asked once: when it yields nothing, ioMade_ still becomes true and later
    // calls return null without another try.
    if (!ioMade_ && context_.makeIo) io_ = context_.makeIo();
    ioMade_ = true;
    return io_.get();
}

RemoteSessionClipboard::Channel RemoteSessionClipboard::transport() const {
    Channel channel = transport_ ? transport_() : Channel();
    if (!channel || channel->state() != webrtc::DataChannelState::Open) return {};
    return channel;
}

void RemoteSessionClipboard::startClipboardSync(Transport transport) {
    if (context_.sessionWorkBlocked()) return;
    // The remembered hash and change count survive a restart; only stopClipboardSync forgets them.
    transport_ = std::move(transport);
    pollTimer_.reset();
    armPoll();
    qCInfo(remoteSessionLog) << "Clipboard sync started";
}

void RemoteSessionClipboard::armPoll() {
    pollTimer_ = context_.clock.startTimer(kPollPeriod, [this] {
        // Armed again before the poll starts, so a slow poll does not delay the next tick.
        armPoll();
        reassembler_.discardExpired();
        context_.tracker.track(pollClipboard());
    });
}

void RemoteSessionClipboard::stopClipboardSync() {
    pollTimer_.reset();
    lastHash_.reset();
    handledChanges_.reset();
    reassembler_.clear();
    // A suspended applyWaitingUpdates sees the new generation and returns without touching
    // applyingUpdates_. That is why the flag is cleared here, and a new applier can start while
    // the old one has yet to resume.
    ++transportGeneration_;
    ++epoch_;
    applyToken_.reset();
    waitingUpdates_.clear();
    applyingUpdates_ = false;
}

void RemoteSessionClipboard::enqueueIncomingClipboard(const QJsonObject& message) {
    if (context_.sessionWorkBlocked()) return;
    // Raised even for a chunk that completes nothing, so a local snapshot is already outdated when
    // the host's content begins to arrive.
    ++epoch_;
    IncomingUpdate update = message;
    if (const QJsonValue format = message.value(u"format");
        format == QStringLiteral("image_chunk") || format == QStringLiteral("text_chunk")) {
        // Chunks are checked here so that none are gathered while sync is off; whole messages are
        // checked when they are applied.
        if (!syncEnabled()) return;
        std::optional<ClipboardImageChunkResult> whole = addIncomingChunk(message);
        if (!whole) return;
        update = std::move(*whole);
    }
    waitingUpdates_.push_back(std::move(update));
    // With a limit of 4, a fifth waiting update drops the oldest and leaves 4. The update being
    // applied has already left the queue and does not count.
    if (waitingUpdates_.size() > kMaximumWaitingUpdates) {
        // The host sends faster than its updates apply; a later one replaces the oldest at once.
        waitingUpdates_.pop_front();
        qCDebug(remoteSessionLog) << "Dropped a queued clipboard update that a later one replaces";
    }
    if (applyingUpdates_) return;
    applyingUpdates_ = true;
    context_.tracker.track(applyWaitingUpdates(transportGeneration_));
}

void RemoteSessionClipboard::watchClipboardSettingForCompanion(CompanionHooks hooks) {
    // While a watch is installed, a second call changes nothing and its hooks are ignored.
    if (settingWatch_) return;
    companionHooks_ = std::move(hooks);
    settingWatch_ = std::make_unique<QObject>();
    QObject::connect(&context_.settings, &SettingsNotifier::settingsChanged, settingWatch_.get(),
                     [this](const AppSettings& settings) { onSettingsChanged(settings); });
}

void RemoteSessionClipboard::releaseClipboardSettingWatch() {
    // Destroying the receiver object also ends the signal connection made with it.
    settingWatch_.reset();
    companionHooks_ = {};
}

// With sync on, a companion not yet started is started, and one with an open channel gets the
// poll. A started companion whose channel is not open is left as it is.
void RemoteSessionClipboard::onSettingsChanged(const AppSettings& settings) {
    if (context_.sessionWorkBlocked()) return;
    if (!settings.clipboardSync) {
        stopClipboardSync();
    } else if (!companionHooks_.companionStarted || !companionHooks_.companionStarted()) {
        if (companionHooks_.startCompanionTransport) companionHooks_.startCompanionTransport();
    } else if (const Channel channel = companionHooks_.transport ? companionHooks_.transport() : Channel();
               channel && channel->state() == webrtc::DataChannelState::Open) {
        startClipboardSync(companionHooks_.transport);
    }
}

}  // namespace lumaris::app
