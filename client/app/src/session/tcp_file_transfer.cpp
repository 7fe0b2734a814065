/*
 * Transfers one file per TCP connection to or from the host's file server. Both directions build a
 * header, connect through `connectToHost` and send the header first. A download then reads an
 * 8-byte size and the content into a partial file, which takes the final name only when complete;
 * an upload streams the file and waits for a one-byte status. Failures after connecting pass
 * through a local `fail` that aborts the socket.
 */
#include "session/tcp_file_transfer.hpp"

#include <QDateTime>
#include <QFile>
#include <QtEndian>

#include <algorithm>

#include "core/socket_wait.hpp"
#include "session/file_transfer_log.hpp"
#include "session/file_transfer_paths.hpp"
#include "session/progress_throttle.hpp"
#include "session/transfer_speed.hpp"

namespace lumaris::app {
namespace {

constexpr qint64 kTcpBlock = 256 * 1024;
// Reading the file pauses while this much is queued for the socket.
constexpr qint64 kTcpQueuedLimit = 1024 * 1024;
constexpr double kTcpSpeedKeep = 0.6;

// Progress for the UI, throttled.
class ThrottledProgress {
public:
    ThrottledProgress(Clock& clock, TcpFileTransfer::Progress progress)
        : throttle_(clock), progress_(std::move(progress)), speed_(clock, kTcpSpeedKeep) {}

    void count(std::uint64_t bytes, std::uint64_t total) {
        // The speed is fed with every count, even those the throttle keeps from the UI, so that
        // the rate covers all bytes.
        const double rate = speed_.update(bytes);
        if (!throttle_.admit()) return;
        if (progress_) progress_(total == 0 ? 1.0 : static_cast<double>(bytes) / static_cast<double>(total), rate);
    }
    // Goes past the throttle, so the final 1.0 is delivered even right after another report.
    void finish() {
        if (progress_) progress_(1.0, speed_.rate());
    }

private:
    ProgressThrottle throttle_;
    TcpFileTransfer::Progress progress_;
    TransferSpeed speed_;
};

}  // namespace

// Lays out token, kind (1 byte), path length (2 bytes), path in UTF-8, then size (8 bytes), both
// numbers big-endian. Path "a/b" with size 300 gives 00 03, the three path bytes, then 00 00 00 00
// 00 00 01 2c.
std::optional<QByteArray> tcpTransferHeader(const QByteArray& token, TcpTransferKind kind, const QString& path,
                                            std::uint64_t size) {
    const QByteArray encoded = path.toUtf8();
    // The length field has 16 bits and counts UTF-8 bytes, not characters; a longer path yields no
    // header.
    if (encoded.size() > 0xffff) return std::nullopt;
    QByteArray header = token;
    header.append(static_cast<char>(kind));
    char length[2];
    qToBigEndian(static_cast<quint16>(encoded.size()), length);
    header.append(length, 2);
    header.append(encoded);
    char sizeBytes[8];
    qToBigEndian(static_cast<quint64>(size), sizeBytes);
    header.append(sizeBytes, 8);
    return header;
}

// The refusal log is shared because each connect race holds it as well.
TcpFileTransfer::TcpFileTransfer(Clock& clock, LocalAddresses localAddresses)
    : clock_(clock),
      localAddresses_(std::move(localAddresses)),
      failures_(std::make_shared<PeerRefusalLog>(clock, tcpFileTransferLog())) {}

QCoro::Task<FileTransferResult<void>> TcpFileTransfer::download(TcpTransferInfo offer, Cancelled cancelled,
                                                                QString localPath, Progress progress,
                                                                QString remotePath) {
    // Built before connecting, so a path that is too long costs no connection. A download sends 0
    // as its size.
    const auto header = tcpTransferHeader(offer.token, TcpTransferKind::Download, remotePath, 0);
    if (!header) co_return std::unexpected(fileTransferFailure(QStringLiteral("Remote path is too long")));
    auto connecting = connectToHost(offer);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error());
    const Socket socket = std::move(connected->socket);
    // The content goes to a file named with the current time, so an existing file at `localPath`
    // stays untouched while data is still arriving.
    const QString partial = partialDownloadPath(localPath, QDateTime::currentMSecsSinceEpoch() * 1000);
    QFile file(partial);
    // Closes the file before removing it and drops the connection; every failure from here on has
    // to return through this.
    const auto fail = [&](FileTransferError error) -> FileTransferResult<void> {
        file.close();
        if (QFile::exists(partial)) QFile::remove(partial);
        socket->abort();
        return std::unexpected(std::move(error));
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        co_return fail(
            fileTransferFailure(QStringLiteral("Cannot open ") + partial + QStringLiteral(": ") + file.errorString()));
    }
    socket->write(*header);

    ThrottledProgress report(clock_, std::move(progress));
    std::optional<std::uint64_t> size;
    QByteArray sizeBytes;
    std::uint64_t received = 0;
    // Runs until the announced size has arrived; while `size` is empty, the 8 size bytes are still
    // being gathered.
    while (!size || received < *size) {
        if (socket->bytesAvailable() == 0) {
            const SocketActivity activity = co_await awaitSocketActivity(clock_, *socket, kIdleLimit);
            // Bytes that came in just before a close or timeout are still read; only with nothing
            // left does the loop end, and the check after it reports the shortfall.
            if (activity != SocketActivity::Ready && socket->bytesAvailable() == 0) break;
            if (socket->bytesAvailable() == 0) continue;
        }
        if (cancelled()) co_return fail(fileTransferCancelled());
        if (!size) {
            // TCP may split the size field: if 3 bytes come first, the next round asks for the
            // other 5.
            sizeBytes += socket->read(8 - sizeBytes.size());
            if (sizeBytes.size() < 8) continue;
            size = qFromBigEndian<quint64>(sizeBytes.constData());
            // The host's size of 0 is taken to mean that there is no such file.
            if (*size == 0) co_return fail(fileTransferFailure(QStringLiteral("File not found on host")));
            continue;
        }
        const QByteArray block =
            socket->read(static_cast<qint64>(std::min<std::uint64_t>(kTcpBlock, *size - received)));
        if (file.write(block) != block.size()) {
            co_return fail(fileTransferFailure(QStringLiteral("Write failed: ") + file.errorString()));
        }
        received += static_cast<std::uint64_t>(block.size());
        report.count(received, *size);
    }
    if (!size || received != *size) {
        co_return fail(fileTransferFailure(QStringLiteral("Incomplete download: received %1 of %2 bytes")
                                               .arg(received)
                                               .arg(size ? QString::number(*size) : QStringLiteral("unknown"))));
    }
    // Flushed explicitly, so that an error in writing out buffered data fails the download before
    // the old file is touched.
    if (!file.flush()) co_return fail(fileTransferFailure(file.errorString()));
    file.close();
    // `QFile::rename` does not overwrite, so an existing target has to go first.
    if (QFile::exists(localPath) && !QFile::remove(localPath)) {
        co_return fail(fileTransferFailure(QStringLiteral("Cannot replace ") + localPath));
    }
    if (!QFile::rename(partial, localPath)) {
        co_return fail(fileTransferFailure(QStringLiteral("Cannot rename ") + partial));
    }
    report.finish();
    qCInfo(tcpFileTransferLog).noquote()
        << QStringLiteral("TCP download complete: %1 (%2 bytes)").arg(remotePath).arg(received);
    socket->disconnectFromHost();
    co_return {};
}

QCoro::Task<FileTransferResult<void>> TcpFileTransfer::upload(QString localPath, TcpTransferInfo offer,
                                                              Cancelled cancelled, QString remotePath,
                                                              Progress progress, TcpTransferKind kind) {
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly)) {
        co_return std::unexpected(fileTransferFailure(QStringLiteral("File not found: ") + localPath));
    }
    // Fixed here: the header announces this size and the loop below sends exactly as many bytes,
    // even if the file grows meanwhile.
    const auto size = static_cast<std::uint64_t>(file.size());
    const auto header = tcpTransferHeader(offer.token, kind, remotePath, size);
    if (!header) co_return std::unexpected(fileTransferFailure(QStringLiteral("Remote path is too long")));
    auto connecting = connectToHost(offer);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error());
    const Socket socket = std::move(connected->socket);
    const auto fail = [&](FileTransferError error) -> FileTransferResult<void> {
        socket->abort();
        return std::unexpected(std::move(error));
    };
    const auto closedBeforeStatus = [] {
        return fileTransferFailure(QStringLiteral("connection closed before status"));
    };
    socket->write(*header);

    ThrottledProgress report(clock_, std::move(progress));
    std::uint64_t sent = 0;
    // A status that arrives early (the host refused the upload) ends the sending.
    while (sent < size && socket->bytesAvailable() == 0) {
        if (cancelled()) co_return fail(fileTransferCancelled());
        // An empty block before `size` is reached means a read error or a file that has shrunk;
        // both end the upload, as the host was promised more.
        const QByteArray block = file.read(static_cast<qint64>(std::min<std::uint64_t>(kTcpBlock, size - sent)));
        if (block.isEmpty()) co_return fail(fileTransferFailure(QStringLiteral("Read failed: ") + file.errorString()));
        socket->write(block);
        // Counts bytes handed to the socket, not bytes the host has received.
        sent += static_cast<std::uint64_t>(block.size());
        report.count(sent, size);
        // A block is added only at or below 1 MiB queued, so at most 1280 KiB wait in memory. An
        // early status also ends this wait.
        while (socket->bytesToWrite() > kTcpQueuedLimit && socket->bytesAvailable() == 0) {
            const SocketActivity activity = co_await awaitSocketActivity(clock_, *socket, kIdleLimit);
            // A status that arrived together with the close still counts, so the close is a
            // failure only when nothing is left to read.
            if (activity == SocketActivity::Closed && socket->bytesAvailable() == 0)
                co_return fail(closedBeforeStatus());
            if (activity == SocketActivity::TimedOut) {
                co_return fail(
                    {FileTransferError::Kind::TimedOut, QStringLiteral("Same-LAN upload stopped making progress")});
            }
            if (cancelled()) co_return fail(fileTransferCancelled());
        }
    }
    socket->flush();
    report.finish();

    // One deadline for the whole wait: each round waits only for what is left, so activity without
    // a status byte does not extend it.
    const auto deadline = clock_.steadyNow() + kUploadStatusLimit;
    while (socket->bytesAvailable() == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.steadyNow());
        if (left <= std::chrono::milliseconds::zero()) {
            co_return fail(
                {FileTransferError::Kind::TimedOut, QStringLiteral("Timed out waiting for the upload status")});
        }
        const SocketActivity activity = co_await awaitSocketActivity(clock_, *socket, left);
        if (activity == SocketActivity::Closed && socket->bytesAvailable() == 0) co_return fail(closedBeforeStatus());
    }
    // Through `unsigned char`, so a status of 0x80 or more reads as 128 to 255 rather than as a
    // negative number.
    const int status = static_cast<unsigned char>(socket->read(1).at(0));
    if (status != 0) {
        co_return fail(fileTransferFailure(QStringLiteral("Host reported upload error (status %1)").arg(status)));
    }
    qCInfo(tcpFileTransferLog).noquote()
        << QStringLiteral("TCP upload complete: %1 (%2 bytes)").arg(remotePath).arg(size);
    // Unlike `abort`, this closes only after pending data has been written.
    socket->disconnectFromHost();
    co_return {};
}

}  // namespace lumaris::app
