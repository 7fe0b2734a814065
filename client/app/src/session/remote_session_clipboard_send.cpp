/*
 * Polls the local clipboard and sends new content to the host. Concurrent callers share one poll,
 * which skips content whose change count or hash is already dealt with, hashes the rest off the
 * loop, and picks one message or a run of chunks by size. The epoch and `applyToken_` are compared
 * again right before each send, because awaits in between let other code move them. `lifetime_`
 * tells a resumed coroutine whether the object still exists.
 */
#include "core/clipboard_image_chunk.hpp"
#include "core/clipboard_message.hpp"
#include "core/clock_delay.hpp"
#include "core/off_loop.hpp"
#include "session/remote_session_clipboard.hpp"
#include "session/remote_session_log.hpp"

// The local clipboard towards the host: one poll at a time, and each message sent only while no
// remote update has overtaken the snapshot it carries.
namespace lumaris::app {
namespace {

std::unexpected<ClipboardSendError> sendFailure(ClipboardSendFailure failure, QString detail = {}) {
    return std::unexpected(ClipboardSendError{failure, std::move(detail)});
}

// The view points into `text`, which has to stay alive until `send` returns. A refusal carries the
// channel's own error text.
std::expected<void, ClipboardSendError> sendText(webrtc::DataChannel& channel, const QByteArray& text) {
    const auto sent = channel.send(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    if (!sent) return sendFailure(ClipboardSendFailure::Refused, QString::fromStdString(sent.error().message()));
    return {};
}

}  // namespace

QCoro::Task<> RemoteSessionClipboard::pollClipboard() {
    if (context_.sessionWorkBlocked()) co_return;
    auto flight = pollFlight_;
    if (!flight) {
        flight = std::make_shared<AsyncEvent>();
        // Stored before the poll starts, since QCoro runs it at once up to its first suspension: a
        // poll that ends early has already reset `pollFlight_`, and the local `flight` still holds
        // the event to wait on.
        pollFlight_ = flight;
        context_.tracker.track(runPoll(flight));
    }
    co_await flight->wait();
}

QCoro::Task<> RemoteSessionClipboard::runPoll(std::shared_ptr<AsyncEvent> flight) {
    const Lifetime lifetime = lifetime_;
    co_await runClipboardPoll();
    // Members are out of reach once the object is gone, but the event is set either way, or
    // callers waiting on it would hang.
    if (!lifetime.expired() && pollFlight_ == flight) pollFlight_.reset();
    flight->set();
}

QCoro::Task<> RemoteSessionClipboard::runClipboardPoll() {
    if (context_.disposed() || !syncEnabled() || !transport()) co_return;
    ClipboardIo* const clipboard = io();
    if (!clipboard) co_return;
    // Taken before the read: if the content changes during the read, the recorded count is the
    // older one and the next tick reads again. Without a count, the hash alone tells old content
    // from new.
    const std::optional<std::uint64_t> changes = clipboard->changeCount();
    if (changes && changes == handledChanges_) co_return;
    const std::int64_t epoch = epoch_;
    const std::int64_t generation = transportGeneration_;
    const Lifetime lifetime = lifetime_;
    // Not once the content was superseded, the read failed or sending failed: the next tick reads
    // again.
    const auto dealtWith = [&] {
        // If the transport changed during the awaits, the count stays unrecorded and the same
        // content is looked at again for the new one.
        if (transportGeneration_ == generation) handledChanges_ = changes;
    };
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto reading = readLocalClipboard();
    auto read = co_await std::move(reading);
    // Lifetime comes first because the other tests read members. A moved epoch or a set
    // `applyToken_` drops the snapshot without recording it.
    if (lifetime.expired() || !read || epoch_ != epoch || applyToken_) co_return;
    if (!*read || (*read)->hash == lastHash_) {
        dealtWith();
        co_return;
    }
    ClipboardSnapshot& snapshot = **read;
    if (const QByteArray* png = snapshot.content.asPng(); png && png->size() > kClipboardPngMaximumBytes) {
        // With the hash recorded, later polls stop at the comparison above even where there is no
        // change count, so the warning is not repeated for the same picture.
        lastHash_ = snapshot.hash;
        dealtWith();
        qCWarning(remoteSessionLog).noquote() << QStringLiteral("Clipboard image is too large to sync (%1 > %2 bytes)")
                                                     .arg(png->size())
                                                     .arg(kClipboardPngMaximumBytes);
        co_return;
    }
    const QString hash = snapshot.hash;
    // Set ahead of the send and undone below on failure. With hash A recorded and B on the
    // clipboard, the send runs under B; if it fails, A returns and the next poll sees B as new.
    const std::optional<QString> previous = std::exchange(lastHash_, hash);
    const SendResult sent = co_await sendClipboard(std::move(snapshot), epoch);
    if (lifetime.expired()) co_return;
    if (sent) {
        dealtWith();
        co_return;
    }
    // Tried again on the next tick, unless something else set the hash meanwhile.
    if (lastHash_ == hash) lastHash_ = previous;
    qCDebug(remoteSessionLog).noquote() << QStringLiteral("Clipboard poll failed: ") + sent.error().message();
}

// An error means that the read failed, an empty optional that there is nothing to sync.
QCoro::Task<std::expected<std::optional<ClipboardSnapshot>, QString>> RemoteSessionClipboard::readLocalClipboard() {
    ClipboardIo* const clipboard = io();
    if (!clipboard) co_return std::nullopt;
    auto reading = clipboard->read();
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error());
    if (!*read) co_return std::nullopt;
    // Hashing a large content would hold the loop.
    auto hashing = offLoop([content = std::move(**read)] { return ClipboardSnapshot::of(content); });
    co_return co_await std::move(hashing);
}

// The answer holds only until the next suspension, so the senders call it with no await between it
// and the send.
RemoteSessionClipboard::SendResult RemoteSessionClipboard::ensureSnapshotIsCurrent(std::int64_t epoch) const {
    if (epoch_ != epoch || applyToken_) return sendFailure(ClipboardSendFailure::Superseded);
    return {};
}

QCoro::Task<RemoteSessionClipboard::SendResult> RemoteSessionClipboard::sendClipboard(ClipboardSnapshot snapshot,
                                                                                      std::int64_t epoch) {
    const Channel channel = transport();
    if (!channel) co_return SendResult{};
    SendResult result = ensureSnapshotIsCurrent(epoch);
    if (result) {
        // Content that is not text is taken to be PNG: `asPng()` is dereferenced below without a
        // test, so a third kind of content would need its own branch.
        if (const QString* text = snapshot.content.asText()) {
            // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
            auto sending = sendTextSnapshot(channel, *text, epoch);
            result = co_await std::move(sending);
        } else if (const QByteArray& png = *snapshot.content.asPng(); png.size() <= kLargestSingleMessageImage) {
            result = sendSingleImage(*channel, png, epoch);
        } else {
            auto sending = sendChunks(channel, png, ClipboardChunkFormat::Image, epoch);
            result = co_await std::move(sending);
        }
    }
    // Nothing from here on reads a member, because the object may have gone during the awaits
    // above.
    if (!result) {
        qCWarning(remoteSessionLog).noquote()
            << QStringLiteral("Failed to send clipboard: ") + result.error().message();
    }
    co_return result;
}

QCoro::Task<RemoteSessionClipboard::SendResult> RemoteSessionClipboard::sendTextSnapshot(Channel channel, QString text,
                                                                                         std::int64_t epoch) {
    if (const auto message = buildClipboardTextMessageWithin(text, kLargestFrameBytes)) {
        SendResult result = ensureSnapshotIsCurrent(epoch);
        if (result) result = sendText(*channel, *message);
        if (result) qCInfo(remoteSessionLog) << "Clipboard sent to host (text)";
        co_return result;
    }
    // Longer than one message carries: in chunks, as pictures go.
    if (const qsizetype bytes = clipboardUtf8Length(text); bytes > kClipboardTextMaximumBytes) {
        // The hash stays set: the same text is not tried again.
        qCWarning(remoteSessionLog).noquote() << QStringLiteral("Clipboard text is too large to sync (%1 > %2 bytes)")
                                                     .arg(bytes)
                                                     .arg(kClipboardTextMaximumBytes);
        co_return SendResult{};
    }
    auto sending = sendChunks(std::move(channel), text.toUtf8(), ClipboardChunkFormat::Text, epoch);
    co_return co_await std::move(sending);
}

RemoteSessionClipboard::SendResult RemoteSessionClipboard::sendSingleImage(webrtc::DataChannel& channel,
                                                                           const QByteArray& png, std::int64_t epoch) {
    const QByteArray message = buildClipboardImageMessage(png);
    // The frame limit applies to the built message, not to the PNG inside it, so the size test in
    // `sendClipboard` does not replace this one.
    if (message.size() > kLargestFrameBytes) return sendFailure(ClipboardSendFailure::LegacyFrameTooLarge);
    SendResult result = ensureSnapshotIsCurrent(epoch);
    if (result) result = sendText(channel, message);
    if (result)
        qCInfo(remoteSessionLog).noquote() << QStringLiteral("Clipboard image sent to host (%1 bytes)").arg(png.size());
    return result;
}

// The arguments are taken by value because they must outlive the suspensions. An error ends the
// run at once; chunks already handed to the channel are not recalled.
QCoro::Task<RemoteSessionClipboard::SendResult> RemoteSessionClipboard::sendChunks(Channel channel, QByteArray content,
                                                                                   ClipboardChunkFormat format,
                                                                                   std::int64_t epoch) {
    const bool image = format == ClipboardChunkFormat::Image;
    const auto chunks = image ? buildClipboardImageChunkMessages(content) : buildClipboardTextChunkMessages(content);
    if (!chunks) co_return sendFailure(ClipboardSendFailure::Refused, chunks.error().message());
    const Lifetime lifetime = lifetime_;
    qsizetype sinceDrain = 0;
    for (const ClipboardChunkMessage& chunk : *chunks) {
        // A drain may have suspended since the last chunk, so object, snapshot and channel are
        // tested again. The object comes first, as the snapshot test reads members.
        if (lifetime.expired()) co_return sendFailure(ClipboardSendFailure::Superseded);
        if (SendResult current = ensureSnapshotIsCurrent(epoch); !current) co_return current;
        if (channel->state() != webrtc::DataChannelState::Open) {
            co_return sendFailure(ClipboardSendFailure::ClosedDuringImage);
        }
        const QByteArray message = chunk.toJson();
        if (SendResult sent = sendText(*channel, message); !sent) co_return sent;
        // With a limit of 100 and messages of 40 bytes the sums are 40, 80 and 120: the drain
        // follows the third message, and counting restarts at 0, not at 20.
        sinceDrain += message.size();
        if (sinceDrain < kBytesBetweenDrains) continue;
        sinceDrain = 0;
        if (SendResult drained = co_await drainClipboardSendBuffer(channel); !drained) co_return drained;
    }
    qCInfo(remoteSessionLog).noquote() << QStringLiteral("Clipboard %1 sent to host (%2 bytes, %3 chunks)")
                                              .arg(image ? u"image" : u"text")
                                              .arg(content.size())
                                              .arg(chunks->size());
    co_return SendResult{};
}

QCoro::Task<RemoteSessionClipboard::SendResult> RemoteSessionClipboard::drainClipboardSendBuffer(Channel channel) {
    std::uint64_t buffered = context_.bufferedAmount(*channel);
    // Up to this mark there is no wait at all; above it, the loop lasts until the buffer is down
    // to `kDrainTargetBytes`.
    if (buffered <= kDrainStartBytes) co_return SendResult{};
    const Lifetime lifetime = lifetime_;
    // The clock outlives every session, so the waits may outlive this object.
    Clock& clock = context_.clock;
    auto lastDecrease = clock.steadyNow();
    while (buffered > kDrainTargetBytes) {
        if (channel->state() != webrtc::DataChannelState::Open) {
            co_return sendFailure(ClipboardSendFailure::ClosedWhileDraining);
        }
        co_await clockDelay(clock, kDrainCheckInterval);
        // Tested before `context_` is read again, since the object may have gone during the delay.
        if (lifetime.expired()) co_return sendFailure(ClipboardSendFailure::Superseded);
        const std::uint64_t now = context_.bufferedAmount(*channel);
        // The stall limit runs from the last drop, not from the start, so a slow but moving buffer
        // is not cut off. Each reading is compared with the one before: in 500, 600, 550 the last
        // one counts as a drop.
        if (now < buffered) lastDecrease = clock.steadyNow();
        buffered = now;
        if (clock.steadyNow() - lastDecrease >= kDrainStallLimit) {
            co_return sendFailure(ClipboardSendFailure::SendBufferStalled);
        }
    }
    co_return SendResult{};
}

}  // namespace lumaris::app
