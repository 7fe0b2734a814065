/*
 * Carries an upload through a chain of coroutines. runUpload opens the file, registers a context,
 * tries the same-LAN path and falls back to the file channel, where the host's acknowledgement,
 * the chunk stream and the host's confirmation follow in that order. The steps share the context,
 * which holds the reader, the channel, the cancel flag and the progress. The notifier may be gone
 * whenever a step resumes, so a step keeps a weak copy of lifetime_ and tests it before it uses
 * members again.
 */
#include <QUuid>

#include <cmath>

#include "core/async_result_wait.hpp"
#include "core/clock_delay.hpp"
#include "session/file_chunk_frame.hpp"
#include "session/file_transfer_log.hpp"
#include "session/file_transfer_notifier.hpp"
#include "session/file_transfer_paths.hpp"

// Uploads: into a host directory or onto the host's desktop, over the same-LAN path or the file
// channel with the channel's send buffer kept near 4 MiB.
namespace lumaris::app {
namespace {

// The buffer is looked at once per 256 KiB sent, not per chunk, so it can pass the 4 MiB mark a
// little before sending pauses. Sending resumes at 1 MiB, which leaves data to go out while the
// next chunks are read.
constexpr std::uint64_t kBufferCheckInterval = 262'144;
constexpr std::uint64_t kBufferHigh = 4'194'304;
constexpr std::uint64_t kBufferLow = 1'048'576;
constexpr std::chrono::milliseconds kDrainPoll{5};
// Counts from the last time the buffer reached a new low, not from the start of the drain, so a
// slow link may take longer than this in total.
constexpr std::chrono::seconds kDrainStallLimit{120};

FileTransferError uploadDisconnected() {
    return fileTransferFailure(QStringLiteral("File channel disconnected during upload"));
}

}  // namespace

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::uploadFile(QString localPath, QString remoteDirectory,
                                                                       Progress progress) {
    return runUpload(std::move(localPath), std::move(remoteDirectory), std::move(progress));
}

// The absent directory is what marks a desktop upload in runUpload.
QCoro::Task<FileTransferResult<void>> FileTransferNotifier::uploadFileToDesktop(QString localPath, Progress progress) {
    return runUpload(std::move(localPath), std::nullopt, std::move(progress));
}

// Failures up to the opening of the file return before startContext, so they leave no context
// behind. Later ones are also written to the transfer's entry while it is live.
QCoro::Task<FileTransferResult<void>> FileTransferNotifier::runUpload(QString localPath,
                                                                      std::optional<QString> remoteDirectory,
                                                                      Progress progress) {
    // Copied into the coroutine frame before the first suspension, so it can still be tested when
    // the notifier no longer exists.
    const std::weak_ptr<void> lifetime = lifetime_;
    if (!lifetime_) co_return std::unexpected(fileTransferDisposed());
    const auto ready = co_await ensureChannelReady();
    if (!ready) co_return ready;
    auto reader = std::make_unique<UploadFileReader>(localPath);
    auto opening = reader->open();
    const auto opened = co_await std::move(opening);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    if (!opened) co_return std::unexpected(fileTransferFailure(QStringLiteral("File not found: ") + localPath));
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole string; "/data/a.txt" gives
    // "a.txt".
    const QString name = localPath.mid(localPath.lastIndexOf(u'/') + 1);
    // The size is fixed here and announced to the host; the channel stream sends exactly this many
    // bytes or fails.
    const std::uint64_t size = *opened;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const bool desktop = !remoteDirectory.has_value();
    const QString remotePath = desktop ? QStringLiteral("Desktop/") + name : uploadRemotePath(*remoteDirectory, name);
    qCInfo(fileTransferLog).noquote() << QStringLiteral("Starting upload: %1 (%2 bytes)").arg(name).arg(size);
    const ContextHandle context = startContext(id, name, localPath, remotePath, true, size, std::move(progress));
    context->reader = std::move(reader);

    if (!sameLanUnavailable_) {
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto attempt = uploadOverSameLan(context, desktop ? name : remotePath,
                                         desktop ? TcpTransferKind::DesktopUpload : TcpTransferKind::PathUpload);
        const auto outcome = co_await std::move(attempt);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
        if (outcome) {
            completeTransfer(id);
            co_return {};
        }
        // A cancelled upload must not start again over the channel, nor mark the LAN path as
        // unavailable for later uploads.
        if (outcome.error().kind == FileTransferError::Kind::Cancelled) co_return outcome;
        sameLanUnavailable_ = true;
        // The channel starts over from the first byte, so speed and progress of the LAN attempt no
        // longer apply. That attempt was given the file's path and not context->reader, which
        // therefore has not moved.
        context->speed.reset();
        setProgress(*context, 0, true);
        qCInfo(fileTransferLog).noquote()
            << QStringLiteral("Same-LAN TCP path unavailable; using ICE/STUN file channel: ") + outcome.error().text;
    }

    const std::string idText = id.toStdString();
    // Both kinds carry the same id, but as request_id for the desktop and transfer_id otherwise;
    // the closing messages in uploadOverChannel must match.
    if (desktop) {
        sendMessage(context->channel, {{"type", "desktop_upload_start"},
                                       {"request_id", idText},
                                       {"file_name", name.toStdString()},
                                       {"file_size", size}});
    } else {
        sendMessage(context->channel, {{"type", "upload_start"},
                                       {"transfer_id", idText},
                                       {"file_name", name.toStdString()},
                                       // The host joins the directory and the name itself.
                                       {"remote_path", remoteDirectory->toStdString()},
                                       {"file_size", size}});
    }
    auto sending = uploadOverChannel(context, desktop);
    const auto outcome = co_await std::move(sending);
    if (!alive(lifetime)) co_return outcome;
    // The transfer may have ended in another way during the wait; only one that is still live is
    // marked as failed.
    if (!outcome && isLive(id)) failTransfer(id, outcome.error().text);
    co_return outcome;
}

// Asks the host over the file channel for a TCP offer, then hands the file's path to tcp_. The
// caller decides whether an error leads to the fallback.
QCoro::Task<FileTransferResult<void>> FileTransferNotifier::uploadOverSameLan(ContextHandle context, QString path,
                                                                              TcpTransferKind kind) {
    const std::weak_ptr<void> lifetime = lifetime_;
    auto asking = requestTcpTransferInfo(clock_, context->channel);
    const auto offer = co_await std::move(asking);
    if (!offer) co_return std::unexpected(offer.error());
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    // The callbacks hold the context weakly so that they don't prolong its life; a context that is
    // gone counts as cancelled.
    const std::weak_ptr<Context> weak = context;
    const std::uint64_t size = context->totalSize;
    // Reports that come throttled already.
    const auto progress = [this, lifetime, weak, size](double fraction, double rate) {
        const auto live = weak.lock();
        if (!live || !alive(lifetime)) return;
        // The byte count is derived from the fraction: 0.25 of 1,000,000 bytes gives 250,000.
        live->transferred = static_cast<std::uint64_t>(std::llround(fraction * size));
        if (live->progress) live->progress(fraction, rate);
        updateTransfer(live->id, [&](TransferInfo& info) {
            info.progress = fraction;
            info.bytesTransferred = static_cast<std::int64_t>(live->transferred);
            info.bytesPerSecond = rate;
        });
    };
    auto uploading = tcp_.upload(
        context->localPath, *offer, [weak] { return weak.expired() || weak.lock()->cancelled; }, path, progress, kind);
    co_return co_await std::move(uploading);
}

// Both waits return a result within a result: the outer one fails when the time limit passes, the
// inner one is the host's own answer.
QCoro::Task<FileTransferResult<void>> FileTransferNotifier::uploadOverChannel(ContextHandle context, bool desktop) {
    const std::weak_ptr<void> lifetime = lifetime_;
    const std::string id = context->id.toStdString();
    auto readiness = awaitResultWithin(clock_, context->ready, kUploadReadyLimit);
    const auto started = co_await std::move(readiness);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    if (!started) {
        co_return std::unexpected(FileTransferError{FileTransferError::Kind::TimedOut,
                                                    QStringLiteral("Upload was not acknowledged by the host")});
    }
    if (!*started) co_return *started;
    auto streaming = sendFileStream(context);
    const auto streamed = co_await std::move(streaming);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    if (!streamed) co_return streamed;
    // sendFileStream returns success only with an empty send buffer, so the closing message
    // follows the last chunk and the limit for the confirmation doesn't run while chunks are still
    // queued here.
    if (desktop) {
        sendMessage(context->channel,
                    {{"type", "desktop_upload_done"}, {"request_id", id}, {"total_size", context->totalSize}});
    } else {
        sendMessage(context->channel, {{"type", "upload_complete"}, {"transfer_id", id}});
    }
    auto confirmation = awaitResultWithin(clock_, context->done, kUploadDoneLimit);
    const auto done = co_await std::move(confirmation);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    if (!done) {
        co_return std::unexpected(FileTransferError{FileTransferError::Kind::TimedOut,
                                                    QStringLiteral("Upload was not confirmed by the host")});
    }
    co_return *done;
}

std::uint64_t FileTransferNotifier::pollBuffered(Context& context, std::uint64_t sent) {
    const std::uint64_t buffered = context.channel->bufferedAmount();
    // Progress counts what has left the buffer: 5,000,000 bytes sent with 1,200,000 buffered shows
    // 3,800,000. The comparison comes first because the unsigned subtraction would wrap if the
    // buffer held more than `sent`.
    setProgress(context, sent > buffered ? std::min(sent - buffered, context.totalSize) : 0);
    return buffered;
}

// Waits until at most `limit` bytes are buffered; 0 means until the buffer is empty. `buffered`
// refers to a variable in the caller's frame, so the caller has to await this task before that
// variable ends.
QCoro::Task<FileTransferResult<void>> FileTransferNotifier::drainBelow(ContextHandle context, std::uint64_t limit,
                                                                       std::uint64_t& buffered, std::uint64_t sent) {
    const std::weak_ptr<void> lifetime = lifetime_;
    buffered = pollBuffered(*context, sent);
    std::uint64_t lowest = buffered;
    auto progressAt = clock_.steadyNow();
    while (buffered > limit) {
        // Tested before each pause, as a closed channel might never empty its buffer; a cancel is
        // noticed within about one poll.
        if (context->cancelled) co_return std::unexpected(fileTransferCancelled());
        if (context->channel->state() != webrtc::DataChannelState::Open)
            co_return std::unexpected(uploadDisconnected());
        co_await clockDelay(clock_, kDrainPoll);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
        buffered = pollBuffered(*context, sent);
        // Only a new low restarts the stall clock. After falling to 3 MiB, a buffer that moves
        // between 3 and 3.5 MiB for over 120 seconds ends the upload.
        if (buffered < lowest) {
            lowest = buffered;
            progressAt = clock_.steadyNow();
        } else if (clock_.steadyNow() - progressAt > kDrainStallLimit) {
            co_return std::unexpected(FileTransferError{FileTransferError::Kind::TimedOut,
                                                        QStringLiteral("File channel stopped making progress")});
        }
    }
    co_return {};
}

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::sendFileStream(ContextHandle context) {
    const std::weak_ptr<void> lifetime = lifetime_;
    std::uint64_t sent = 0;
    std::uint64_t sinceCheck = 0;
    std::uint64_t buffered = 0;
    std::uint32_t index = 0;
    // An empty file skips the loop, so the host gets the start and closing messages with no chunk
    // between them.
    while (sent < context->totalSize) {
        auto reading = context->reader->next();
        const auto block = co_await std::move(reading);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
        if (!block) co_return std::unexpected(fileTransferFailure(QStringLiteral("Read failed: ") + block.error()));
        // An empty block before the announced size is reached means that the file has ended early.
        // Without this test `sent` would stop growing and the loop would not end.
        if (block->bytes.isEmpty())
            co_return std::unexpected(fileTransferFailure(QStringLiteral("Read failed: the file became shorter")));
        const auto bytes =
            std::as_bytes(std::span(block->bytes.constData(), static_cast<std::size_t>(block->bytes.size())));
        for (std::size_t at = 0; at < bytes.size() && sent < context->totalSize; at += kChunkPayloadLimit) {
            if (context->cancelled) co_return std::unexpected(fileTransferCancelled());
            // The last limit cuts off a file that has grown: with 10 announced bytes left and 50
            // in the block, only 10 go out.
            const auto piece = bytes.subspan(at, std::min({kChunkPayloadLimit, bytes.size() - at,
                                                           static_cast<std::size_t>(context->totalSize - sent)}));
            // The index runs on across blocks, starting from 0, and is not reset for each read.
            const auto frame = uploadChunkFrame(context->id, index++, piece);
            if (context->channel->state() != webrtc::DataChannelState::Open)
                co_return std::unexpected(uploadDisconnected());
            if (const auto queued = context->channel->send(std::span<const std::byte>(frame)); !queued)
                co_return std::unexpected(uploadDisconnected());
            sent += piece.size();
            sinceCheck += piece.size();
            if (sinceCheck >= kBufferCheckInterval) {
                sinceCheck = 0;
                buffered = pollBuffered(*context, sent);
                if (buffered >= kBufferHigh) {
                    // `bytes` stays valid during this wait because `block`, which owns the data,
                    // lives in the coroutine frame.
                    auto draining = drainBelow(context, kBufferLow, buffered, sent);
                    const auto drained = co_await std::move(draining);
                    if (!drained) co_return drained;
                }
            }
        }
    }
    auto draining = drainBelow(context, 0, buffered, sent);
    const auto drained = co_await std::move(draining);
    if (!drained) co_return drained;
    setProgress(*context, context->totalSize, true);
    co_return {};
}

}  // namespace lumaris::app
