/*
 * Finds out whether a host accepts TCP connections by trying again and again within a fixed time
 * budget. The probe loop is separate from the connector it calls, so the same loop runs over real
 * sockets or any other function of that shape. Attempts, pauses and the budget are measured on the
 * one injected clock.
 */
#include "connection/gamestream_tcp_probe.hpp"

#include <QTcpSocket>

#include <algorithm>
#include <memory>

#include "connection/clock_pause.hpp"
#include "connection/connection_log.hpp"
#include "connection/gamestream_address.hpp"
#include "core/async_result.hpp"
#include "core/http_exchange.hpp"

namespace lumaris::app {
namespace {

using VoidOutcome = std::expected<void, QString>;

// Success, socket error and timeout all report into one shared result, which the coroutine waits
// on. The handlers share ownership of it, so it outlives whichever of them runs last.
QCoro::Task<VoidOutcome> connectOnce(Clock& clock, QString host, int port, std::chrono::milliseconds limit) {
    const std::unique_ptr<QTcpSocket, DeleteLater> socket(new QTcpSocket);
    auto outcome = std::make_shared<AsyncResult<VoidOutcome>>();
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [outcome] { outcome->settle({}); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                     [outcome, raw = socket.get()] { outcome->settle(std::unexpected(raw->errorString())); });
    const auto timer = clock.startTimer(limit, [outcome, limit] {
        outcome->settle(std::unexpected(QStringLiteral("no connection within %1 ms").arg(limit.count())));
    });
    // Started only after the handlers and timer are in place, so that no outcome can be missed.
    socket->connectToHost(host, static_cast<quint16>(port));
    VoidOutcome result = co_await AsyncResult<VoidOutcome>::wait(outcome);
    // Cut off before abort(), so that signals from closing the socket no longer reach the
    // handlers.
    QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
    socket->abort();
    co_return result;
}

}  // namespace

GameStreamTcpConnector tcpConnectorOn(Clock& clock) {
    // A plain lambda, not a coroutine: the host moves into connectOnce's own frame, so the task
    // does not depend on the lambda's captures after the call.
    return [&clock](QString host, int port, std::chrono::milliseconds limit) {
        return connectOnce(clock, std::move(host), port, limit);
    };
}

QCoro::Task<std::optional<GameStreamTcpRoute>> probeGameStreamTcpRoute(Clock& clock, GameStreamTcpConnector connect,
                                                                       QString address, int defaultPort) {
    using std::chrono::milliseconds;
    const GameStreamHostPort target = splitGameStreamAddress(address, defaultPort);
    const auto started = clock.steadyNow();
    const auto remaining = [&] {
        return std::chrono::duration_cast<milliseconds>(kGameStreamProbeBudget - (clock.steadyNow() - started));
    };
    int attempts = 0;
    QString lastError;
    // If every attempt times out, they start at about 0, 600, 1200 and 1800 ms, and the fourth
    // gets only the 200 ms left. The budget is checked between attempts, so the loop relies on the
    // connector to keep to its limit.
    while (remaining() > milliseconds::zero()) {
        ++attempts;
        const milliseconds limit = std::min(remaining(), kGameStreamProbeAttemptLimit);
        const VoidOutcome connected = co_await connect(target.host, target.port, limit);
        if (connected) {
            qCInfo(connectionServiceLog).noquote()
                << QStringLiteral("GameStream reachable at %1:%2 after %3 attempt(s)")
                       .arg(target.host)
                       .arg(target.port)
                       .arg(attempts);
            co_return GameStreamTcpRoute{target.host, target.port};
        }
        lastError = connected.error();
        // Skips the pause once the budget is spent and shortens it near the end.
        if (remaining() > milliseconds::zero())
            co_await pauseOn(clock, std::min(remaining(), kGameStreamProbeRetryPause));
    }
    qCDebug(connectionServiceLog).noquote()
        << QStringLiteral("GameStream probe failed for %1:%2 after %3 attempt(s): %4")
               .arg(target.host)
               .arg(target.port)
               .arg(attempts)
               .arg(lastError);
    co_return std::nullopt;
}

}  // namespace lumaris::app
