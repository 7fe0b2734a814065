#include <QPointer>

#include <vector>

#include "core/async_event.hpp"
#include "session/file_transfer_log.hpp"
#include "session/tcp_file_transfer.hpp"
#include "session/tcp_lan_candidates.hpp"

// The race of connections to the host's file server: one per reachable address, the first to
// connect wins and the rest are dropped.
namespace lumaris::app {
namespace {

QString listText(const QStringList& items) {
    return u'[' + items.join(QStringLiteral(", ")) + u']';
}

struct ConnectRace {
    ConnectRace() : owner(new QObject) {}
    ~ConnectRace() { owner->deleteLater(); }
    ConnectRace(const ConnectRace&) = delete;
    ConnectRace& operator=(const ConnectRace&) = delete;

    // Owns the attempts' sockets; goes later, as one of them may be reporting when the race ends.
    QObject* owner;
    std::vector<std::unique_ptr<ClockTimer>> timers;
    QPointer<QTcpSocket> winner;
    int pending = 0;
    AsyncEvent decided;
};

void failAttempt(const std::shared_ptr<ConnectRace>& race, QTcpSocket* socket, const QString& address,
                 std::uint16_t port, const QString& error) {
    if (socket->property("settled").toBool()) return;
    socket->setProperty("settled", true);
    qCWarning(tcpFileTransferLog).noquote()
        << QStringLiteral("TCP connect to %1:%2 failed: ").arg(address).arg(port) + error;
    socket->abort();
    if (--race->pending == 0 && !race->winner) race->decided.set();
}

}  // namespace

QCoro::Task<FileTransferResult<TcpFileTransfer::Connection>> TcpFileTransfer::connectToHost(TcpTransferInfo offer) {
    const QStringList candidates = reachableLanCandidates(offer.addresses, localAddresses_());
    if (candidates.isEmpty()) {
        co_return std::unexpected(fileTransferFailure(QStringLiteral("Host file server has no same-LAN address (") +
                                                      listText(offer.addresses) +
                                                      QStringLiteral("); using the ICE/STUN file channel")));
    }
    const auto race = std::make_shared<ConnectRace>();
    const std::uint16_t port = offer.port;
    for (const QString& address : candidates) {
        auto* socket = new QTcpSocket(race->owner);
        ++race->pending;
        const std::weak_ptr<ConnectRace> weak = race;
        QObject::connect(socket, &QTcpSocket::connected, race->owner, [weak, socket, address, port] {
            const auto live = weak.lock();
            if (!live || socket->property("settled").toBool()) return;
            socket->setProperty("settled", true);
            if (live->winner) {
                socket->abort();
                return;
            }
            live->winner = socket;
            qCInfo(tcpFileTransferLog).noquote()
                << QStringLiteral("TCP file transfer connected to %1:%2").arg(address).arg(port);
            live->decided.set();
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, race->owner, [weak, socket, address, port] {
            if (const auto live = weak.lock()) failAttempt(live, socket, address, port, socket->errorString());
        });
        race->timers.push_back(clock_.startTimer(kConnectLimit, [weak, socket, address, port] {
            if (const auto live = weak.lock()) failAttempt(live, socket, address, port, QStringLiteral("timed out"));
        }));
        socket->connectToHost(address, port);
    }
    if (!race->decided.isSet()) co_await race->decided.wait();
    if (!race->winner) {
        co_return std::unexpected(fileTransferFailure(QStringLiteral("Could not reach host file server (") +
                                                      listText(candidates) + u':' + QString::number(port) + u')'));
    }
    QTcpSocket* winner = race->winner;
    QObject::disconnect(winner, nullptr, race->owner, nullptr);
    winner->setParent(nullptr);
    winner->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    co_return Connection{std::unique_ptr<QTcpSocket>(winner)};
}

}  // namespace lumaris::app
