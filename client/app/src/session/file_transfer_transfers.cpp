/*
 * Runs downloads from request to saved file and ends transfers of both directions. downloadFile
 * tries TCP on the local network first and falls back to the file channel. There the coroutine
 * waits on `ready` and then `done`, while handleChunk feeds the writer and the writer's callbacks
 * send acknowledgements to the host. completeTransfer, failTransfer and cancelTransfer take the
 * context out of contexts_ first, so one transfer ends once; state is updated before the results
 * are settled, because settling resumes the waiting coroutine. Coroutines hold a weak `lifetime_`
 * since the notifier can be disposed while they wait.
 */
#include <QDateTime>
#include <QUuid>

#include <cmath>

#include "core/async_result_wait.hpp"
#include "session/file_chunk_frame.hpp"
#include "session/file_transfer_log.hpp"
#include "session/file_transfer_notifier.hpp"
#include "session/file_transfer_paths.hpp"

// Downloads, and what every transfer shares: its context, progress, completion and failure.
namespace lumaris::app {
namespace {

// JSON strings must be UTF-8, which is what toStdString produces.
std::string utf8(const QString& text) {
    return text.toStdString();
}

}  // namespace

// Registers a transfer in contexts_ and in the published state. `id` must be new: a repeated one
// would replace the context but append a second entry to activeTransfers.
FileTransferNotifier::ContextHandle FileTransferNotifier::startContext(const QString& id, const QString& fileName,
                                                                       const QString& localPath,
                                                                       const QString& remotePath, bool isUpload,
                                                                       std::uint64_t totalSize, Progress progress) {
    auto context = std::make_shared<Context>(clock_);
    context->id = id;
    context->fileName = fileName;
    context->localPath = localPath;
    context->isUpload = isUpload;
    // The transfer's messages go through this handle, taken when it starts, and not through
    // whatever channel_ holds later.
    context->channel = channel_;
    context->progress = std::move(progress);
    context->totalSize = totalSize;
    contexts_[id] = context;
    update([&](FileTransferState& state) {
        state.activeTransfers << TransferInfo{.id = id,
                                              .fileName = fileName,
                                              .localPath = localPath,
                                              .remotePath = remotePath,
                                              .isUpload = isUpload,
                                              .totalBytes = static_cast<std::int64_t>(totalSize)};
    });
    return context;
}

void FileTransferNotifier::setProgress(Context& context, std::uint64_t bytes, bool now) {
    context.transferred = bytes;
    // The speed meter sees every update, including those the throttle keeps from being published.
    const double rate = context.speed.update(bytes);
    // `now` forces publication past the throttle, for an update that must not be lost.
    if (!context.throttle.admit() && !now) return;
    // A total of 0 means there is nothing to divide by, so the fraction stays 0. Otherwise 250 of
    // 1,000 bytes gives 0.25, and a count above the total is held at 1.
    const double fraction =
        context.totalSize == 0 ? 0.0 : std::clamp(static_cast<double>(bytes) / context.totalSize, 0.0, 1.0);
    if (context.progress) context.progress(fraction, rate);
    publishProgress(context);
}

// Publishes what the context already holds, without feeding the speed meter or asking the
// throttle.
void FileTransferNotifier::publishProgress(const Context& context) {
    const double fraction = context.totalSize == 0
                                ? 0.0
                                : std::clamp(static_cast<double>(context.transferred) / context.totalSize, 0.0, 1.0);
    updateTransfer(context.id, [&](TransferInfo& info) {
        info.progress = fraction;
        info.bytesTransferred = static_cast<std::int64_t>(context.transferred);
        info.totalBytes = static_cast<std::int64_t>(context.totalSize);
        info.bytesPerSecond = context.speed.rate();
    });
}

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::downloadFile(QString remotePath, QString localDirectory) {
    const std::weak_ptr<void> lifetime = lifetime_;
    if (!lifetime_) co_return std::unexpected(fileTransferDisposed());
    const auto ready = co_await ensureChannelReady();
    if (!ready) co_return ready;
    // The name and target are checked before startContext, so a refused path leaves no entry in
    // the transfer list.
    const auto name = safeDownloadFileName(remotePath);
    if (!name) co_return std::unexpected(name.error());
    const auto localPath = downloadTargetPath(localDirectory, *name);
    if (!localPath) co_return std::unexpected(localPath.error());
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    qCInfo(fileTransferLog).noquote() << QStringLiteral("Starting download: ") + *name;
    // The size is still unknown, hence 0, and no progress callback is needed because progress goes
    // to the published state.
    const ContextHandle context = startContext(id, *name, *localPath, remotePath, false, 0, {});

    if (!sameLanUnavailable_) {
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto attempt = downloadOverSameLan(context, remotePath);
        const auto outcome = co_await std::move(attempt);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
        // The TCP path sets no writer on the context, so completeTransfer marks the transfer
        // completed directly.
        if (outcome) {
            completeTransfer(id);
            co_return {};
        }
        // A cancelled transfer must not start again over the channel, nor count as proof that the
        // TCP path does not work.
        if (outcome.error().kind == FileTransferError::Kind::Cancelled) co_return outcome;
        // Later downloads of this notifier skip the TCP attempt while this is set. The current one
        // goes on with the same context and id, so the list still shows a single transfer.
        sameLanUnavailable_ = true;
        qCInfo(fileTransferLog).noquote()
            << QStringLiteral("Same-LAN TCP path unavailable; using ICE/STUN file channel: ") + outcome.error().text;
    }
    auto overChannel = downloadOverChannel(context, remotePath);
    co_return co_await std::move(overChannel);
}

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::downloadOverSameLan(ContextHandle context,
                                                                                QString remotePath) {
    const std::weak_ptr<void> lifetime = lifetime_;
    auto asking = requestTcpTransferInfo(clock_, context->channel);
    const auto offer = co_await std::move(asking);
    if (!offer) co_return std::unexpected(offer.error());
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    // The callbacks hold the context weakly and look it up on each call, so they neither extend
    // its life nor use it once it is gone.
    const std::weak_ptr<Context> weak = context;
    const auto progress = [this, lifetime, weak](double fraction, double rate) {
        const auto live = weak.lock();
        if (!live || !alive(lifetime)) return;
        updateTransfer(live->id, [&](TransferInfo& info) {
            info.progress = fraction;
            info.bytesPerSecond = rate;
        });
    };
    // The cancel check is polled by the TCP code: it reports true once cancelTransfer has set the
    // flag or the context no longer exists. The data goes to localPath without the partial file
    // used on the channel path.
    auto downloading = tcp_.download(
        *offer, [weak] { return weak.expired() || weak.lock()->cancelled; }, context->localPath, progress, remotePath);
    co_return co_await std::move(downloading);
}

// Opens the partial file, asks the host for the data and waits for the end. Any failure removes
// the partial file before the caller gets the result.
QCoro::Task<FileTransferResult<void>> FileTransferNotifier::downloadOverChannel(ContextHandle context,
                                                                                QString remotePath) {
    const std::weak_ptr<void> lifetime = lifetime_;
    // The clock is read in milliseconds and scaled to the microseconds the name uses: 1,234 ms
    // becomes 1234000.
    context->partialPath =
        partialDownloadPath(context->localPath, QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000);
    // The writer must exist and be open before the request goes out, since handleChunk ignores
    // chunks for a context without one.
    context->writer = makeWriter(context);
    auto opening = context->writer->open();
    const auto opened = co_await std::move(opening);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    FileTransferResult<void> outcome;
    if (!opened) {
        outcome = std::unexpected(fileTransferFailure(opened.error()));
    } else {
        // A transfer cancelled meanwhile asks the host for nothing.
        if (!context->done->isSettled()) {
            // The announced window is the same bound handleChunk enforces, so a host that respects
            // it is not refused for running ahead.
            sendMessage(context->channel, {{"type", "download_request"},
                                           {"transfer_id", utf8(context->id)},
                                           {"remote_path", utf8(remotePath)},
                                           {"local_path", utf8(context->localPath)},
                                           {"disk_ack_window_bytes", bounds_.diskAckWindow}});
        }
        auto waiting = awaitDownload(context);
        outcome = co_await std::move(waiting);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    }
    if (!outcome) {
        // A transfer ended by cancelTransfer or finishDownload already has its final status, which
        // a second failure must not overwrite.
        if (isLive(context->id)) failTransfer(context->id, outcome.error().text);
        // The caller hears of the failure only once the partial file is gone.
        auto removing = context->writer->abort();
        // No lifetime check is needed after this wait: only the coroutine's own `context` and
        // `outcome` are used from here on.
        co_await std::move(removing);
    }
    co_return outcome;
}

// Builds the writer whose callbacks lead back to acknowledgeWritten and handleWriteFailure. The
// context owns the writer, so a strong handle in the callbacks would form a cycle and keep both
// alive for good.
std::unique_ptr<DownloadFileWriter> FileTransferNotifier::makeWriter(const ContextHandle& context) {
    const std::weak_ptr<void> lifetime = lifetime_;
    const std::weak_ptr<Context> weak = context;
    // The writer reports after each write, perhaps once this notifier is gone.
    const auto live = [lifetime, weak]() -> ContextHandle { return lifetime.expired() ? nullptr : weak.lock(); };
    return std::make_unique<DownloadFileWriter>(
        context->partialPath,
        [this, live](std::uint64_t written) {
            // live() has to succeed before `this` is used, because the captured pointer says
            // nothing about whether the notifier still exists.
            if (const ContextHandle context = live()) acknowledgeWritten(*context, written);
        },
        [this, live](QString reason) {
            if (const ContextHandle context = live()) handleWriteFailure(*context, reason);
        });
}

// A host that never starts the download, or stops sending in the middle of it, cannot hold it for
// days: it must start within kDownloadStartLimit and send something every kDownloadStallLimit.
QCoro::Task<FileTransferResult<void>> FileTransferNotifier::awaitDownload(ContextHandle context) {
    const std::weak_ptr<void> lifetime = lifetime_;
    auto starting = awaitResultWithin(clock_, context->ready, kDownloadStartLimit);
    const auto started = co_await std::move(starting);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
    // There are two layers here: an empty `started` means the time ran out, while an error inside
    // it is a failure that was settled meanwhile, such as a cancellation.
    if (!started) {
        co_return std::unexpected(FileTransferError{FileTransferError::Kind::TimedOut,
                                                    QStringLiteral("Download was not started by the host")});
    }
    if (!*started) co_return *started;
    while (true) {
        // Only growth in `transferred` counts as progress. If it is 500 at the start of a round
        // and still 500 at the end, the download times out; 501 earns another round. A host that
        // stops early in a round is therefore noticed only at the end of the next one.
        const std::uint64_t before = context->transferred;
        auto waiting = awaitResultWithin(clock_, context->done, kDownloadStallLimit);
        const auto done = co_await std::move(waiting);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferDisposed());
        if (done) co_return *done;
        if (context->transferred == before) {
            co_return std::unexpected(FileTransferError{FileTransferError::Kind::TimedOut,
                                                        QStringLiteral("File channel stopped making progress")});
        }
    }
}

// Ends a download whose host broke the protocol, and tells the host to stop sending.
// Settling resumes the download at once, which may let go of its context: the handle keeps it.
void FileTransferNotifier::refuseChunks(ContextHandle context, const QString& error) {
    sendMessage(context->channel, {{"type", "cancel_transfer"}, {"transfer_id", utf8(context->id)}});
    // Both results receive the error because awaitDownload may be waiting on either of them.
    context->done->settle(std::unexpected(fileTransferFailure(error)));
    context->ready->settle(std::unexpected(fileTransferFailure(error)));
}

// Checks a chunk against the transfer's state before any byte reaches the writer. The order
// matters: size limits and the window come first, then the index, and the counters change only
// once all have passed.
void FileTransferNotifier::handleChunk(std::span<const std::byte> frame) {
    const auto chunk = parseDownloadChunk(frame);
    if (!chunk) return;
    const auto found = contexts_.find(chunk->transferId);
    // Chunks still on their way when a transfer leaves contexts_ also end up here.
    if (found == contexts_.end()) {
        static const QString kKind = QStringLiteral("Unknown transfer ID");
        refusals_.refuse({}, kKind, kKind + QStringLiteral(": ") + chunk->transferId);
        return;
    }
    Context& context = *found->second;
    // A download that failed takes no more of the chunks still on their way.
    if (context.isUpload || !context.writer || context.done->isSettled()) return;
    if (chunk->payload.size() > kChunkPayloadLimit) {
        return refuseChunks(found->second, QStringLiteral("Oversized file chunk: %1 bytes").arg(chunk->payload.size()));
    }
    // The size announced by "transfer_start" bounds what may arrive (nothing before it).
    if (!context.ready->isSettled() || context.transferred + chunk->payload.size() > context.totalSize) {
        return refuseChunks(found->second, QStringLiteral("Download exceeded its announced size of %1 bytes")
                                               .arg(context.ready->isSettled() ? context.totalSize : 0));
    }
    // Nor may it run further ahead of what was acknowledged as written than the window announced
    // in its request: the bytes on their way to the disk are held until then.
    if (context.transferred + chunk->payload.size() > context.acknowledged + bounds_.diskAckWindow) {
        return refuseChunks(
            found->second,
            QStringLiteral("Download exceeded its disk acknowledgement window of %1 bytes").arg(bounds_.diskAckWindow));
    }
    // The writer appends without an offset, so only the next index is usable: when 2 is expected,
    // 3 would leave a gap and 1 would repeat bytes.
    if (chunk->index != context.nextIndex) {
        context.done->settle(std::unexpected(fileTransferFailure(
            QStringLiteral("Out-of-order file chunk: expected %1, got %2").arg(context.nextIndex).arg(chunk->index))));
        return;
    }
    ++context.nextIndex;
    const auto size = static_cast<qsizetype>(chunk->payload.size());
    // This QByteArray constructor copies the payload, so the queued write does not depend on the
    // frame's buffer.
    context.writer->append(QByteArray(reinterpret_cast<const char*>(chunk->payload.data()), size));
    setProgress(context, context.transferred + chunk->payload.size());
}

// `written` is the running total on disk. Acknowledgements go out in steps of at least
// kDiskAckStep; a smaller remainder at the end is reported by finishDownload.
void FileTransferNotifier::acknowledgeWritten(Context& context, std::uint64_t written) {
    context.written = written;
    if (!isLive(context.id) || context.written - context.acknowledged < kDiskAckStep) return;
    // Raising this also moves the window that handleChunk allows.
    context.acknowledged = context.written;
    sendMessage(context.channel,
                {{"type", "download_disk_ack"}, {"transfer_id", utf8(context.id)}, {"written_bytes", context.written}});
}

// The host stops sending what can no longer be saved.
void FileTransferNotifier::handleWriteFailure(Context& context, const QString& reason) {
    if (!isLive(context.id) || context.done->isSettled()) return;
    sendMessage(context.channel, {{"type", "cancel_transfer"}, {"transfer_id", utf8(context.id)}});
    context.done->settle(std::unexpected(fileTransferFailure(reason)));
}

// Removing the context first makes a repeated call for the same id do nothing. A transfer with a
// writer is completed only after its file has been finished.
void FileTransferNotifier::completeTransfer(const QString& id) {
    const auto node = contexts_.extract(id);
    if (!node) return;
    const ContextHandle context = node.mapped();
    if (context->writer) {
        finishDownload(context);
        return;
    }
    markCompleted(*context);
}

// The handle is taken by value because the context has left contexts_ and must survive the wait
// for the disk.
QCoro::Task<> FileTransferNotifier::finishDownload(ContextHandle context) {
    const std::weak_ptr<void> lifetime = lifetime_;
    const bool complete = context->totalSize == 0 || context->transferred == context->totalSize;
    // The final path is passed only for a full file. With 900 of 1,000 bytes received the writer
    // gets nullopt, and the transfer is marked failed below.
    auto finishing = context->writer->finish(complete ? std::optional(context->localPath) : std::nullopt);
    const auto written = co_await std::move(finishing);
    if (!alive(lifetime)) co_return;
    // Sends the last total if the stepped acknowledgements stopped short of it: with 800
    // acknowledged and 1,000 written, the host now hears 1,000.
    if (written && *written != context->acknowledged) {
        context->acknowledged = *written;
        sendMessage(context->channel,
                    {{"type", "download_disk_ack"}, {"transfer_id", utf8(context->id)}, {"written_bytes", *written}});
    }
    if (!written) {
        markFailed(*context, QStringLiteral("Failed to save file: ") + written.error());
    } else if (!complete) {
        markFailed(*context, QStringLiteral("Incomplete download: received %1 of %2 bytes")
                                 .arg(context->transferred)
                                 .arg(context->totalSize));
    } else {
        qCInfo(fileTransferLog).noquote() << QStringLiteral("File saved: ") + context->localPath;
        markCompleted(*context);
    }
}

void FileTransferNotifier::markCompleted(Context& context) {
    updateTransfer(context.id, [&](TransferInfo& info) {
        info.status = TransferStatus::Completed;
        info.progress = 1.0;
        // Without a known total, the byte count already published is left as it is.
        if (context.totalSize > 0) info.bytesTransferred = static_cast<std::int64_t>(context.totalSize);
        info.bytesPerSecond = context.speed.rate();
    });
    context.done->settle({});
    qCInfo(fileTransferLog).noquote() << QStringLiteral("Transfer completed: ") + context.fileName;
}

void FileTransferNotifier::failTransfer(const QString& id, const QString& error) {
    const auto node = contexts_.extract(id);
    if (node) markFailed(*node.mapped(), error);
}

// Expects a context already taken out of contexts_. It discards the writer and publishes the
// failure before settling, so whoever resumes sees the final status.
void FileTransferNotifier::markFailed(Context& context, const QString& error) {
    abortDownload(context);
    updateTransfer(context.id, [&](TransferInfo& info) {
        info.status = TransferStatus::Failed;
        info.errorMessage = error;
    });
    // The transfer's own wait ends with it.
    context.ready->settle(std::unexpected(fileTransferFailure(error)));
    context.done->settle(std::unexpected(fileTransferFailure(error)));
    qCCritical(fileTransferLog).noquote() << QStringLiteral("Transfer failed: ") + error;
}

void FileTransferNotifier::abortDownload(Context& context) {
    if (context.writer) context.writer->discard();
}

void FileTransferNotifier::cancelTransfer(const QString& transferId) {
    const auto node = contexts_.extract(transferId);
    if (!node) return;
    const ContextHandle context = node.mapped();
    // The TCP download polls this flag, as it does not wait on `ready` or `done`.
    context->cancelled = true;
    sendMessage(context->channel, {{"type", "cancel_transfer"}, {"transfer_id", utf8(transferId)}});
    updateTransfer(transferId, [](TransferInfo& info) { info.status = TransferStatus::Cancelled; });
    abortDownload(*context);
    const FileTransferError cancelled = fileTransferCancelled();
    // Both are settled with the Cancelled kind, so a download waiting for its start or its end
    // resumes and can tell this from a failure.
    context->ready->settle(std::unexpected(cancelled));
    context->done->settle(std::unexpected(cancelled));
}

}  // namespace lumaris::app
