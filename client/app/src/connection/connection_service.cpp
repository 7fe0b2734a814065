/*
 * Runs one device connection request at a time from call to result. A call drops finished
 * attempts, waits in the queue for its turn, then runs a new attempt on whatever time the turn has
 * left. Attempts stay in a list after their call returns, because one that was given up may still
 * be listening to signaling.
 */
#include "connection/connection_service.hpp"

#include <QSysInfo>

#include "connection/connection_manager_notifier.hpp"

namespace lumaris::app {

// Members initialise in declaration order: routes_ must exist before services_ stores a reference
// to it, and attempts in turn refer to services_.
ConnectionService::ConnectionService(ConnectionServiceParts parts)
    : manager_(parts.manager),
      routes_(parts.settings, parts.clock, parts.manager,
              parts.tcpConnector ? std::move(parts.tcpConnector) : tcpConnectorOn(parts.clock)),
      services_{parts.signaling,
                parts.settings,
                parts.clock,
                parts.manager,
                routes_,
                std::move(parts.receiverCodecs),
                parts.localHostName.isEmpty() ? QSysInfo::machineHostName() : parts.localHostName},
      queue_(parts.clock, [&signaling = parts.signaling] { return signaling.authorizationRequestCorrelation(); }) {}

ConnectionService::~ConnectionService() {
    for (const auto& attempt : attempts_) attempt->detach();
}

void ConnectionService::pruneIdleAttempts() {
    // Dropping a busy attempt here would lose its late listening, as its signal handlers hold only
    // weak pointers.
    std::erase_if(attempts_, [](const auto& attempt) { return !attempt->isBusy(); });
}

QCoro::Task<std::expected<QString, ConnectionError>> ConnectionService::directConnectToDevice(
    QString deviceId, std::optional<QString> pin, QString codec, DirectConnectOptions options) {
    const Lifetime lifetime = lifetime_;
    // Until the attempt ends, this program's own host mode leaves the signaling connection that
    // the host answers alone.
    const auto setup = services_.signaling.holdViewerSetup();
    pruneIdleAttempts();
    if (!options.gameStreamRecoveryOnly) manager_.invalidateGameStreamRecoveryAttempts();
    AuthorizationQueue::Waiting waiting{options.timeout, options.attemptInvalidated, options.attemptIsCurrent};
    auto turn = co_await queue_.enter(std::move(waiting));
    if (!turn) co_return std::unexpected(turn.error());
    // The service may have been destroyed while this call was queued, so this check comes before
    // the next use of a member.
    if (lifetime.expired()) {
        co_return std::unexpected(ConnectionError::cancelled(QStringLiteral("Direct connection attempt cancelled")));
    }
    auto attempt = std::make_shared<DirectConnectAttempt>(services_, std::move(deviceId), std::move(pin),
                                                          std::move(codec), std::move(options));
    attempts_.push_back(attempt);
    co_return co_await attempt->run(turn->remaining());
}

}  // namespace lumaris::app
