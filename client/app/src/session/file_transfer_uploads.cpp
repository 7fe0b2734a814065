#include <QFile>
#include <QFileInfo>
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

constexpr std::uint64_t kBufferCheckInterval = 262'144;
constexpr std::uint64_t kBufferHigh = 4'194'304;
constexpr std::uint64_t kBufferLow = 1'048'576;
constexpr std::chrono::milliseconds kDrainPoll{5};
constexpr std::chrono::seconds kDrainStallLimit{120};

const QString kUploadDisposed = QStringLiteral("File transfer service disposed");

FileTransferError uploadCancelled() {
    return {FileTransferError::Kind::Cancelled, QStringLiteral("Transfer cancelled")};
}

FileTransferError uploadDisconnected() {
    return fileTransferFailure(QStringLiteral("File channel disconnected during upload"));
}

}  // namespace

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::uploadFile(QString localPath, QString remoteDirectory,
                                                                       Progress progress) {
    return runUpload(std::move(localPath), std::move(remoteDirectory), std::move(progress));
}

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::uploadFileToDesktop(QString localPath, Progress progress) {
    return runUpload(std::move(localPath), std::nullopt, std::move(progress));
}

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::runUpload(QString localPath,
                                                                      std::optional<QString> remoteDirectory,
                                                                      Progress progress) {
    const std::weak_ptr<void> lifetime = lifetime_;
    if (!lifetime_) co_return std::unexpected(fileTransferFailure(kUploadDisposed));
    const auto ready = co_await ensureChannelReady();
    if (!ready) co_return ready;
    const QFileInfo file(localPath);
    if (!file.exists()) co_return std::unexpected(fileTransferFailure(QStringLiteral("File not found: ") + localPath));
    const QString name = localPath.mid(localPath.lastIndexOf(u'/') + 1);
    const auto size = static_cast<std::uint64_t>(file.size());
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const bool desktop = !remoteDirectory.has_value();
    const QString remotePath = desktop ? QStringLiteral("Desktop/") + name : uploadRemotePath(*remoteDirectory, name);
    qCInfo(fileTransferLog).noquote() << QStringLiteral("Starting upload: %1 (%2 bytes)").arg(name).arg(size);
    const ContextHandle context = startContext(id, name, localPath, remotePath, true, size, std::move(progress));

    if (!sameLanUnavailable_) {
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        auto attempt = uploadOverSameLan(context, desktop ? name : remotePath,
                                         desktop ? TcpTransferKind::DesktopUpload : TcpTransferKind::PathUpload);
        const auto outcome = co_await std::move(attempt);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferFailure(kUploadDisposed));
        if (outcome) {
            completeTransfer(id);
            co_return {};
        }
        if (outcome.error().kind == FileTransferError::Kind::Cancelled) co_return outcome;
        sameLanUnavailable_ = true;
        setProgress(*context, 0, 0.0);
        publishProgress(*context);
        qCInfo(fileTransferLog).noquote()
            << QStringLiteral("Same-LAN TCP path unavailable; using ICE/STUN file channel: ") + outcome.error().text;
    }

    const std::string idText = id.toStdString();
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
    if (!outcome && isLive(id)) failTransfer(id, outcome.error().text);
    co_return outcome;
}

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::uploadOverSameLan(ContextHandle context, QString path,
                                                                              TcpTransferKind kind) {
    const std::weak_ptr<void> lifetime = lifetime_;
    auto asking = requestTcpTransferInfo(clock_, context->channel);
    const auto offer = co_await std::move(asking);
    if (!offer) co_return std::unexpected(offer.error());
    if (!alive(lifetime)) co_return std::unexpected(fileTransferFailure(kUploadDisposed));
    const std::weak_ptr<Context> weak = context;
    const std::uint64_t size = context->totalSize;
    const auto progress = [this, lifetime, weak, size](double fraction, double rate) {
        const auto live = weak.lock();
        if (!live || !alive(lifetime)) return;
        setProgress(*live, static_cast<std::uint64_t>(std::llround(fraction * size)), rate);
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

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::uploadOverChannel(ContextHandle context, bool desktop) {
    const std::weak_ptr<void> lifetime = lifetime_;
    const std::string id = context->id.toStdString();
    auto readiness = awaitResultWithin(clock_, context->ready, kUploadReadyLimit);
    const auto started = co_await std::move(readiness);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferFailure(kUploadDisposed));
    if (!started) {
        co_return std::unexpected(FileTransferError{FileTransferError::Kind::TimedOut,
                                                    QStringLiteral("Upload was not acknowledged by the host")});
    }
    if (!*started) co_return *started;
    auto streaming = sendFileStream(context);
    const auto streamed = co_await std::move(streaming);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferFailure(kUploadDisposed));
    if (!streamed) co_return streamed;
    if (desktop) {
        sendMessage(context->channel,
                    {{"type", "desktop_upload_done"}, {"request_id", id}, {"total_size", context->totalSize}});
    } else {
        sendMessage(context->channel, {{"type", "upload_complete"}, {"transfer_id", id}});
    }
    auto confirmation = awaitResultWithin(clock_, context->done, kUploadDoneLimit);
    const auto done = co_await std::move(confirmation);
    if (!alive(lifetime)) co_return std::unexpected(fileTransferFailure(kUploadDisposed));
    if (!done) {
        co_return std::unexpected(FileTransferError{FileTransferError::Kind::TimedOut,
                                                    QStringLiteral("Upload was not confirmed by the host")});
    }
    co_return *done;
}

std::uint64_t FileTransferNotifier::pollBuffered(Context& context, std::uint64_t sent) {
    const std::uint64_t buffered = context.channel->bufferedAmount();
    setProgress(context, sent > buffered ? std::min(sent - buffered, context.totalSize) : 0);
    publishProgress(context);
    return buffered;
}

QCoro::Task<FileTransferResult<void>> FileTransferNotifier::drainBelow(ContextHandle context, std::uint64_t limit,
                                                                       std::uint64_t& buffered, std::uint64_t sent) {
    const std::weak_ptr<void> lifetime = lifetime_;
    buffered = pollBuffered(*context, sent);
    std::uint64_t lowest = buffered;
    auto progressAt = clock_.steadyNow();
    while (buffered > limit) {
        if (context->cancelled) co_return std::unexpected(uploadCancelled());
        if (context->channel->state() != webrtc::DataChannelState::Open)
            co_return std::unexpected(uploadDisconnected());
        co_await clockDelay(clock_, kDrainPoll);
        if (!alive(lifetime)) co_return std::unexpected(fileTransferFailure(kUploadDisposed));
        buffered = pollBuffered(*context, sent);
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
    QFile file(context->localPath);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::unexpected(fileTransferFailure(QStringLiteral("File not found: ") + context->localPath));
    std::uint64_t sent = 0;
    std::uint64_t sinceCheck = 0;
    std::uint64_t buffered = 0;
    std::uint32_t index = 0;
    QByteArray piece(static_cast<qsizetype>(kChunkPayloadLimit), Qt::Uninitialized);
    while (sent < context->totalSize) {
        const qint64 got = file.read(piece.data(), piece.size());
        if (got <= 0)
            co_return std::unexpected(fileTransferFailure(QStringLiteral("Read failed: ") + file.errorString()));
        if (context->cancelled) co_return std::unexpected(uploadCancelled());
        const auto frame = uploadChunkFrame(context->id, index++,
                                            std::as_bytes(std::span(piece.constData(), static_cast<std::size_t>(got))));
        if (context->channel->state() != webrtc::DataChannelState::Open)
            co_return std::unexpected(uploadDisconnected());
        if (const auto queued = context->channel->send(std::span<const std::byte>(frame)); !queued)
            co_return std::unexpected(uploadDisconnected());
        sent += static_cast<std::uint64_t>(got);
        sinceCheck += static_cast<std::uint64_t>(got);
        if (sinceCheck >= kBufferCheckInterval) {
            sinceCheck = 0;
            buffered = pollBuffered(*context, sent);
            if (buffered >= kBufferHigh) {
                auto draining = drainBelow(context, kBufferLow, buffered, sent);
                const auto drained = co_await std::move(draining);
                if (!drained) co_return drained;
            }
        }
    }
    auto draining = drainBelow(context, 0, buffered, sent);
    const auto drained = co_await std::move(draining);
    if (!drained) co_return drained;
    setProgress(*context, context->totalSize);
    publishProgress(*context);
    co_return {};
}

}  // namespace lumaris::app
