#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/peer_refusal_log.hpp"
#include "session/file_transfer_types.hpp"
#include "session/tcp_transfer_offer.hpp"

namespace lumaris::app {

// What a transfer asks of the same-LAN path: 1 upload to the host's desktop, 2 download,
// 3 upload to a given path.
enum class TcpTransferKind : std::uint8_t { DesktopUpload = 1, Download = 2, PathUpload = 3 };

// The request header the viewer writes first on a new connection: the token's bytes, the kind,
// the UTF-8 path's length (16-bit big-endian), the path and the size (64-bit big-endian).
// Nothing for a path longer than 65,535 bytes.
std::optional<QByteArray> tcpTransferHeader(const QByteArray& token, TcpTransferKind kind, const QString& path,
                                            std::uint64_t size);

// The viewer's same-LAN file path: one download or one upload per TCP connection to the host's
// file server, raced over the offer's reachable addresses, kConcurrentConnects at a time. UI loop;
// `clock` must outlive it.
class TcpFileTransfer {
public:
    using LocalAddresses = std::function<QStringList()>;
    using Cancelled = std::function<bool()>;
    using Progress = std::function<void(double fraction, double bytesPerSecond)>;

    static constexpr std::chrono::milliseconds kConnectLimit{1200};
    // Connections tried at once; the offer's further addresses wait for one of these to fail.
    static constexpr int kConcurrentConnects = 4;
    static constexpr std::chrono::seconds kUploadStatusLimit{120};
    // A connection that moves no byte for this long is given up.
    static constexpr std::chrono::seconds kIdleLimit{30};

    explicit TcpFileTransfer(Clock& clock, LocalAddresses localAddresses);

    QCoro::Task<FileTransferResult<void>> download(TcpTransferInfo offer, Cancelled cancelled, QString localPath,
                                                   Progress progress, QString remotePath);
    QCoro::Task<FileTransferResult<void>> upload(QString localPath, TcpTransferInfo offer, Cancelled cancelled,
                                                 QString remotePath, Progress progress, TcpTransferKind kind);

private:
    // Goes on a later turn of the loop: a transfer's last wait ends inside one of its signals.
    struct DeleteLater {
        void operator()(QTcpSocket* socket) const { socket->deleteLater(); }
    };
    using Socket = std::unique_ptr<QTcpSocket, DeleteLater>;
    // The winning connection (a bare pointer type in an expected cannot be awaited on g++ 12).
    struct Connection {
        Socket socket;
    };
    QCoro::Task<FileTransferResult<Connection>> connectToHost(TcpTransferInfo offer);

    Clock& clock_;
    LocalAddresses localAddresses_;
    // Connections that fail: a few lines a minute, then a count. Shared with the races, which may
    // still be reporting when this goes.
    std::shared_ptr<PeerRefusalLog> failures_;
};

}  // namespace lumaris::app
