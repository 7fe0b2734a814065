/*
 * Serves files to viewers on the same network over plain TCP, one request per connection. offer()
 * starts listening and hands out a token with the port and addresses; accept() screens the peer
 * and starts serve(), which reads the header, runs sendFile() or receiveFile() and closes the
 * socket. These three are coroutines, so the server or the socket may be gone after an await; they
 * hold a weak reference to lifetime_ and a QPointer and look at both before going on.
 */
#include "host/host_tcp_file_server.hpp"

#include <QPointer>
#include <QUuid>
#include <QtEndian>

#include <algorithm>

#include "core/socket_wait.hpp"
#include "host/host_file_download.hpp"
#include "host/host_file_protocol.hpp"

namespace lumaris::app {
namespace {

constexpr qint64 kServerBlock = 256 * 1024;
constexpr qint64 kServerQueuedLimit = 1024 * 1024;
constexpr std::uint8_t kUploadFailed = 1;
constexpr std::uint8_t kUploadStored = 0;

bool isServedPeer(const QHostAddress& peer) {
    bool isIpv4 = false;
    const quint32 address = peer.toIPv4Address(&isIpv4);
    if (!isIpv4) return false;
    const quint32 first = address >> 24;
    const quint32 second = (address >> 16) & 0xff;
    return first == 127 || first == 10 || (first == 172 && second >= 16 && second <= 31) ||
           (first == 192 && second == 168);
}

// Exactly `count` bytes, or nothing once the peer ends, or `deadline` passes.
QCoro::Task<std::optional<QByteArray>> readExactly(Clock& clock, QTcpSocket& socket, qint64 count,
                                                   std::chrono::steady_clock::time_point deadline) {
    QByteArray bytes;
    // Waits only when nothing is buffered. The deadline is a point in time, not a span, so a peer
    // that sends a byte now and then does not push it back. A count of 0 skips the loop and gives
    // an empty array, not nothing.
    while (bytes.size() < count) {
        if (socket.bytesAvailable() == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steadyNow());
            if (left <= std::chrono::milliseconds::zero()) co_return std::nullopt;
            if (co_await awaitSocketActivity(clock, socket, left) != SocketActivity::Ready) co_return std::nullopt;
            continue;
        }
        // Takes no more than is missing, so the bytes of the next field stay in the socket.
        bytes += socket.read(count - bytes.size());
    }
    co_return bytes;
}

}  // namespace

// tokens_ is built from state_, not from the moved-out parameter; this relies on state_ being
// declared before it.
HostTcpFileServer::HostTcpFileServer(std::shared_ptr<HostFileState> state, HostIpv4AddressSource addresses,
                                     QObject* parent)
    : QObject(parent), state_(std::move(state)), addresses_(std::move(addresses)), tokens_(state_->clock) {
    connect(&server_, &QTcpServer::newConnection, this, &HostTcpFileServer::accept);
}

HostTcpFileServer::~HostTcpFileServer() {
    // Expired first, because abort() may resume a waiting coroutine, which must then find the
    // server gone.
    lifetime_.reset();
    closeConnections();
}

// The token is issued last, so a failure to listen or to find an address leaves none outstanding.
// Port 0 lets the system choose the port, hence serverPort() in the answer; once listening, later
// offers reuse that port.
std::expected<HostTcpFileOffer, std::string> HostTcpFileServer::offer() {
    if (!server_.isListening() && !server_.listen(QHostAddress::AnyIPv4, 0)) {
        return std::unexpected("Direct TCP file server could not start: " + server_.errorString().toStdString());
    }
    const auto found = addresses_();
    if (!found) return std::unexpected("Direct TCP file server has no address: " + found.error().toStdString());
    std::vector<std::string> addresses;
    for (const QString& address : *found) addresses.push_back(address.toStdString());
    std::sort(addresses.begin(), addresses.end());
    if (addresses.empty()) return std::unexpected(std::string("Direct TCP file server has no LAN address"));
    std::string token = tokens_.issue();
    if (token.empty()) return std::unexpected(std::string("Direct TCP file server could not make a token"));
    return HostTcpFileOffer{std::move(token), server_.serverPort(), std::move(addresses)};
}

// The listening socket stays open, so the next offer() keeps the same port. The set is emptied
// before the loop, since a coroutine resumed by abort() may erase from connections_, which would
// disturb an iteration over it.
void HostTcpFileServer::closeConnections() {
    tokens_.revokeAll();
    for (QTcpSocket* socket : std::exchange(connections_, {})) {
        socket->abort();
        socket->deleteLater();
    }
}

void HostTcpFileServer::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // The size is tested before the insert, so eight connections are held and a ninth is
        // refused.
        if (!isServedPeer(socket->peerAddress()) || connections_.size() >= kConnectionLimit) {
            state_->record(QtWarningMsg, "Refused a same-LAN file connection",
                           "Refused a same-LAN file connection from " + socket->peerAddress().toString().toStdString());
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        connections_.insert(socket);
        // The task is not awaited: serve() runs on by itself from one socket event to the next.
        serve(socket);
    }
}

QCoro::Task<> HostTcpFileServer::serve(QTcpSocket* socket) {
    const std::weak_ptr<void> lifetime = lifetime_;
    const QPointer<QTcpSocket> guard(socket);
    Clock& clock = state_->clock;
    // One deadline covers token, kind, path and size together: ten seconds for the whole header,
    // not for each field.
    const auto deadline = clock.steadyNow() + kHeaderLimit;
    const auto token = co_await readExactly(clock, *socket, HostSameLanTokens::kTokenLength, deadline);
    if (lifetime.expired() || !guard) co_return;
    std::optional<QByteArray> fixed;
    if (!token || !tokens_.redeem(std::string_view(token->constData(), token->size()))) {
        state_->record(QtWarningMsg, "Refused a same-LAN file connection",
                       "Refused a same-LAN file connection: invalid or expired token");
    } else {
        // The kind byte and the two bytes of path length: 02 00 05 asks for a download whose path
        // has 5 bytes. After a failed token this is never read.
        fixed = co_await readExactly(clock, *socket, 3, deadline);
    }
    std::optional<QByteArray> path;
    std::optional<QByteArray> size;
    if (fixed && !lifetime.expired() && guard) {
        path = co_await readExactly(clock, *socket, qFromBigEndian<quint16>(fixed->constData() + 1), deadline);
        if (path && !lifetime.expired() && guard) size = co_await readExactly(clock, *socket, 8, deadline);
    }
    if (lifetime.expired() || !guard) co_return;
    // size is set only when the earlier fields all arrived, so fixed and path may be dereferenced
    // here. A kind other than 1, 2 or 3 gets no answer and the connection just closes.
    if (size) {
        const auto kind = static_cast<std::uint8_t>(fixed->at(0));
        const std::string text = path->toStdString();
        if (kind == 2) {
            // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
            auto sending = sendFile(*socket, text);
            co_await std::move(sending);
        } else if (kind == 1 || kind == 3) {
            auto receiving = receiveFile(*socket, kind, text, qFromBigEndian<quint64>(size->constData()));
            const std::uint8_t status = co_await std::move(receiving);
            if (!lifetime.expired() && guard) socket->write(reinterpret_cast<const char*>(&status), 1);
        }
    }
    if (lifetime.expired() || !guard) co_return;
    // Lets the last bytes go out before the connection ends.
    while (socket->bytesToWrite() > 0 &&
           co_await awaitSocketActivity(clock, *socket, kIdleLimit) == SocketActivity::Ready) {
        if (lifetime.expired() || !guard) co_return;
        socket->readAll();
    }
    if (lifetime.expired() || !guard) co_return;
    // Leaving the set frees a place under kConnectionLimit and keeps closeConnections() away from
    // a socket about to be deleted.
    connections_.erase(socket);
    socket->disconnectFromHost();
    socket->deleteLater();
}

QCoro::Task<> HostTcpFileServer::sendFile(QTcpSocket& socket, std::string requested) {
    const std::weak_ptr<void> lifetime = lifetime_;
    const QPointer<QTcpSocket> guard(&socket);
    const auto path = state_->root.resolve(requested);
    auto file = path ? openHostDownloadFile(state_->root, *path)
                     : HostFileResult<std::optional<HostDownloadFile>>(std::unexpected(path.error()));
    if (!file)
        state_->record(QtWarningMsg, "Same-LAN download refused",
                       "Same-LAN download refused: " + file.error().message());
    // A refused path, a missing file and an empty file all announce 0, so the viewer cannot tell
    // them apart; only the refusal is logged.
    const std::uint64_t size = file && *file ? (*file)->size : 0;
    char sizeBytes[8];
    qToBigEndian(static_cast<quint64>(size), sizeBytes);
    socket.write(sizeBytes, 8);
    std::vector<std::byte> block(static_cast<std::size_t>(kServerBlock));
    for (std::uint64_t offset = 0; offset < size;) {
        // Bounds the memory a slow viewer can tie up: a block is added only at 1 MiB queued or
        // less, so at most 1.25 MiB wait in the socket.
        while (socket.bytesToWrite() > kServerQueuedLimit) {
            socket.readAll();
            const SocketActivity activity = co_await awaitSocketActivity(state_->clock, socket, kIdleLimit);
            if (lifetime.expired() || !guard || activity != SocketActivity::Ready) co_return;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
        const auto got = readHostDownloadFile(**file, std::span(block).first(want), offset, path->path);
        if (!got) {
            state_->record(QtWarningMsg, "Same-LAN download failed",
                           "Same-LAN download failed: " + got.error().message());
            // The size is already announced, so cutting the connection is what shows the viewer
            // that the file is incomplete.
            socket.abort();
            co_return;
        }
        socket.write(reinterpret_cast<const char*>(block.data()), static_cast<qint64>(*got));
        offset += *got;
    }
    if (size > 0) state_->record(QtInfoMsg, "Same-LAN download complete", "Same-LAN download complete: " + requested);
}

QCoro::Task<std::uint8_t> HostTcpFileServer::receiveFile(QTcpSocket& socket, std::uint8_t kind, std::string path,
                                                         std::uint64_t size) {
    const std::weak_ptr<void> lifetime = lifetime_;
    const QPointer<QTcpSocket> guard(&socket);
    if (size > static_cast<std::uint64_t>(kFileTransferSizeLimit)) co_return kUploadFailed;
    HostFileResult<std::string> destination = path;
    // Kind 1 brings a bare name for the desktop, kind 3 an absolute path. An error found here
    // passes through destination into sink, so the one record below covers it.
    if (kind == 1) {
        destination = isSafeFileName(path) ? state_->desktopDestination(path)
                                           : std::unexpected(hostPathError(HostFileErrorCode::NotAbsolute, path));
    } else if (!localHostIsAbsolutePath(path)) {
        destination = std::unexpected(hostPathError(HostFileErrorCode::NotAbsolute, path));
    }
    auto sink = destination
                    ? openHostUploadSink(state_->root, *destination,
                                         QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), size,
                                         &state_->uploadJournal)
                    : HostFileResult<std::unique_ptr<LocalHostUploadSink>>(std::unexpected(destination.error()));
    if (!sink)
        state_->record(QtWarningMsg, "Same-LAN upload refused", "Same-LAN upload refused: " + sink.error().message());
    // A refused upload is still read to its end, so that the status reaches the viewer before
    // the connection closes.
    std::uint32_t index = 0;
    // With a size of 0 the loop is skipped and finish() runs without a chunk.
    for (std::uint64_t received = 0; received < size;) {
        if (socket.bytesAvailable() == 0) {
            const SocketActivity activity = co_await awaitSocketActivity(state_->clock, socket, kIdleLimit);
            if (lifetime.expired() || !guard) co_return kUploadFailed;
            // A peer may close right after its last bytes; what is still buffered is read before
            // the connection counts as lost.
            if (activity != SocketActivity::Ready && socket.bytesAvailable() == 0) co_return kUploadFailed;
            continue;
        }
        const QByteArray block =
            socket.read(static_cast<qint64>(std::min<std::uint64_t>(kServerBlock, size - received)));
        if (sink) {
            (*sink)->addChunk(index++,
                              std::as_bytes(std::span(block.constData(), static_cast<std::size_t>(block.size()))));
        }
        received += static_cast<std::uint64_t>(block.size());
    }
    if (!sink) co_return kUploadFailed;
    if (const auto finished = (*sink)->finish(); !finished) {
        state_->record(QtWarningMsg, "Same-LAN upload failed", "Same-LAN upload failed: " + finished.error().message());
        co_return kUploadFailed;
    }
    state_->record(QtInfoMsg, "Same-LAN upload complete", "Same-LAN upload complete: " + *destination);
    co_return kUploadStored;
}

}  // namespace lumaris::app
