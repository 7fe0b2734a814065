/*
 * Connects to the host's file server by trying several addresses at once and keeping the first
 * socket that connects. All attempts share one `ConnectRace`, which the waiting coroutine owns,
 * while socket and timer callbacks hold it weakly. An attempt ends by connecting, failing or
 * timing out; a failure frees a slot for the next address, and the race is decided by a winner or
 * by running out of addresses.
 */
#include <QPointer>

#include <deque>
#include <vector>

#include "core/async_event.hpp"
#include "session/file_transfer_log.hpp"
#include "session/tcp_file_transfer.hpp"
#include "session/tcp_lan_candidates.hpp"

// The race of connections to the host's file server over its reachable addresses, a few at a
// time: the first to connect wins and the rest are dropped.
namespace lumaris::app {
namespace {

QString listText(const QStringList& items) {
    return u'[' + items.join(QStringLiteral(", ")) + u']';
}

struct ConnectRace {
    ConnectRace(Clock& clock, std::shared_ptr<PeerRefusalLog> failures, std::uint16_t port, QStringList addresses)
        : owner(new QObject),
          clock(clock),
          failures(std::move(failures)),
          port(port),
          waiting(addresses.begin(), addresses.end()) {}
    ~ConnectRace() { owner->deleteLater(); }
    ConnectRace(const ConnectRace&) = delete;
    ConnectRace& operator=(const ConnectRace&) = delete;

    // Owns the attempts' sockets; goes later, as one of them may be reporting when the race ends.
    QObject* owner;
    Clock& clock;
    std::shared_ptr<PeerRefusalLog> failures;
    const std::uint16_t port;
    // Addresses not tried yet, in the order of the candidates.
    std::deque<QString> waiting;
    std::vector<std::unique_ptr<ClockTimer>> timers;
    // Set once, by the first socket to connect; from then on no new attempts start.
    QPointer<QTcpSocket> winner;
    // Attempts not yet settled; `startAttempts` keeps it at or below the concurrency limit.
    int running = 0;
    AsyncEvent decided;
};

void startAttempts(const std::shared_ptr<ConnectRace>& race);

void failAttempt(const std::shared_ptr<ConnectRace>& race, QTcpSocket* socket, const QString& address,
                 const QString& error) {
    // An attempt can end by error, timeout or connection. The "settled" property lets only the
    // first of these count, so `running` drops once per socket.
    if (socket->property("settled").toBool()) return;
    // Marked before `abort` below, so that a signal raised by the abort is ignored.
    socket->setProperty("settled", true);
    static const QString kKind = QStringLiteral("TCP connect failed");
    race->failures->refuse({}, kKind,
                           QStringLiteral("TCP connect to %1:%2 failed: ").arg(address).arg(race->port) + error);
    socket->abort();
    --race->running;
    if (race->winner) return;
    // Refill before testing `running`: zero afterwards means that no address is left and nothing
    // is pending, so the race is lost.
    startAttempts(race);
    if (race->running == 0) race->decided.set();
}

void startAttempt(const std::shared_ptr<ConnectRace>& race, const QString& address) {
    auto* socket = new QTcpSocket(race->owner);
    ++race->running;
    // The callbacks must not keep the race alive: it holds the timers, whose callbacks would in
    // turn hold it.
    const std::weak_ptr<ConnectRace> weak = race;
    QObject::connect(socket, &QTcpSocket::connected, race->owner, [weak, socket, address] {
        const auto live = weak.lock();
        if (!live || socket->property("settled").toBool()) return;
        socket->setProperty("settled", true);
        --live->running;
        // Another socket connected first, so this one is dropped.
        if (live->winner) {
            socket->abort();
            return;
        }
        live->winner = socket;
        qCInfo(tcpFileTransferLog).noquote()
            << QStringLiteral("TCP file transfer connected to %1:%2").arg(address).arg(live->port);
        live->decided.set();
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, race->owner, [weak, socket, address] {
        if (const auto live = weak.lock()) failAttempt(live, socket, address, socket->errorString());
    });
    // Never cancelled singly; for an attempt already settled it fires without effect, and the race
    // drops its timers when it goes.
    race->timers.push_back(race->clock.startTimer(TcpFileTransfer::kConnectLimit, [weak, socket, address] {
        if (const auto live = weak.lock()) failAttempt(live, socket, address, QStringLiteral("timed out"));
    }));
    socket->connectToHost(address, race->port);
}

// Each attempt holds a socket and a timer of the UI loop until it is settled.
void startAttempts(const std::shared_ptr<ConnectRace>& race) {
    while (race->running < TcpFileTransfer::kConcurrentConnects && !race->waiting.empty()) {
        const QString address = race->waiting.front();
        race->waiting.pop_front();
        startAttempt(race, address);
    }
}

}  // namespace

QCoro::Task<FileTransferResult<TcpFileTransfer::Connection>> TcpFileTransfer::connectToHost(TcpTransferInfo offer) {
    const QStringList candidates = reachableLanCandidates(offer.addresses, localAddresses_());
    if (candidates.isEmpty()) {
        co_return std::unexpected(fileTransferFailure(QStringLiteral("Host file server has no same-LAN address (") +
                                                      listText(offer.addresses) +
                                                      QStringLiteral("); using the ICE/STUN file channel")));
    }
    const auto race = std::make_shared<ConnectRace>(clock_, failures_, offer.port, candidates);
    startAttempts(race);
    // Attempts may already have settled the race while being started, so waiting is needed only if
    // it is still open.
    if (!race->decided.isSet()) co_await race->decided.wait();
    if (!race->winner) {
        co_return std::unexpected(fileTransferFailure(QStringLiteral("Could not reach host file server (") +
                                                      listText(candidates) + u':' + QString::number(offer.port) +
                                                      u')'));
    }
    QTcpSocket* winner = race->winner;
    // The winner leaves the race here: its handlers go, and it loses its parent, since the race's
    // `owner` would otherwise delete it along with the losing sockets.
    QObject::disconnect(winner, nullptr, race->owner, nullptr);
    winner->setParent(nullptr);
    // Turns off Nagle's algorithm, so small writes such as the header are not held back.
    winner->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    co_return Connection{Socket(winner)};
}

}  // namespace lumaris::app
