/*
 * Turns an accepted host's endpoint into a connect target for the connection manager, or answers
 * false so that the caller stays on WebRTC. start() guards selectAndHandOver(), which checks the
 * settings, probes the addresses, picks a route with its UDP targets and fills a DeviceInfo. The
 * probes suspend the coroutine, so the object's lifetime and the request's currency are checked
 * again before members are used.
 */
#include "connection/gamestream_route_selection.hpp"

#include <algorithm>

#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "connection/gamestream_route_choice.hpp"
#include "core/task_start.hpp"

namespace lumaris::app {
namespace {

// The manager owns an ordinary GameStream connect from here on, its fallback included.
QCoro::Task<> handOver(ConnectionManagerNotifier& manager, DeviceInfo target) {
    // Nobody awaits this task for an ordinary connect, so an exception would go unnoticed unless
    // it is logged here.
    try {
        co_await manager.connect(std::move(target), ConnectionMode::GameStreamDirect);
    } catch (...) {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("GameStream primary path failed: ") + describeFailure(std::current_exception());
    }
}

}  // namespace

GameStreamRouteSelection::GameStreamRouteSelection(const SettingsNotifier& settings, Clock& clock,
                                                   ConnectionManagerNotifier& manager, GameStreamTcpConnector connect)
    : settings_(settings), clock_(clock), manager_(manager), connect_(std::move(connect)) {}

bool GameStreamRouteSelection::isCurrent(const GameStreamFastPathRequest& request) const {
    // A request without a callback passes this first test. A recovery-only request must also name
    // an epoch that the manager still holds live; without an epoch it counts as stale.
    if (request.isCurrent && !request.isCurrent()) return false;
    return !request.recoveryOnly ||
           (request.recoveryEpoch && manager_.isGameStreamRecoveryEpochLive(*request.recoveryEpoch));
}

QCoro::Task<bool> GameStreamRouteSelection::start(GameStreamFastPathRequest request) {
    if (!isCurrent(request)) co_return false;
    try {
        // Exceptions from the probes, from the target normalization and, in a recovery, from the
        // manager's connect end here as false.
        co_return co_await selectAndHandOver(std::move(request));
    } catch (...) {
        qCWarning(connectionServiceLog).noquote()
            << QStringLiteral("GameStream primary path was not selected: ") + describeFailure(std::current_exception());
        co_return false;
    }
}

QCoro::Task<bool> GameStreamRouteSelection::selectAndHandOver(GameStreamFastPathRequest request) {
    const AppSettings& settings = settings_.settings();
    if (!settings.gameStreamEnabled || settings.connectionMode == u"webrtc") {
        qCInfo(connectionServiceLog) << "GameStream disabled by settings; staying on WebRTC";
        co_return false;
    }
    const DirectGameStreamEndpoint& endpoint = request.endpoint;
    qCInfo(connectionServiceLog).noquote()
        << QStringLiteral("GameStream endpoint received from host %1: probing %2 address(es)")
               .arg(endpoint.hostClientId)
               .arg(endpoint.addresses.size());
    std::vector<QCoro::Task<std::optional<GameStreamTcpRoute>>> probes;
    for (const QString& address : endpoint.addresses) {
        // QCoro tasks start when they are called, so the probes run side by side from here and the
        // later loop just collects them. The results keep the address order, whichever probe
        // finishes first, and the route choice depends on that order.
        probes.push_back(probeGameStreamTcpRoute(clock_, connect_, address, endpoint.port));
    }
    const std::weak_ptr<void> lifetime = lifetime_;
    std::vector<std::optional<GameStreamTcpRoute>> results;
    for (auto& probe : probes) results.push_back(co_await std::move(probe));

    // The lifetime is tested first because isCurrent() reads manager_ through this object, which
    // may be gone after the wait.
    if (lifetime.expired() || !isCurrent(request)) co_return false;
    const std::optional<GameStreamTcpRoute> route = selectPreferredGameStreamTcpRoute(results);
    std::vector<GameStreamUdpTarget> publicTargets;
    std::ranges::copy_if(endpoint.udpTargets, std::back_inserter(publicTargets), isPublicGameStreamUdpTarget);
    // Public UDP candidates can stand in for a missing TCP route, with setup through signaling.
    // Private candidates alone cannot.
    if (!route && publicTargets.empty()) {
        qCInfo(connectionServiceLog)
            << "No reachable GameStream TCP address or public STUN UDP candidate is available; staying on WebRTC";
        co_return false;
    }

    if (!isCurrent(request)) co_return false;
    const bool relay =
        shouldUseGameStreamSignalingControl(publicTargets, route ? std::optional<QString>(route->host) : std::nullopt);
    GameStreamTcpRoute chosen;
    std::vector<GameStreamUdpTarget> udpTargets;
    if (relay) {
        qCInfo(connectionServiceLog).noquote()
            << QStringLiteral("Racing %1 GameStream UDP P2P candidate(s); setup uses authenticated signaling RPC")
                   .arg(publicTargets.size());
        // A public target exists here: without a route the check above has ensured it, and with a
        // public route the relay rule itself demands one.
        chosen = {publicTargets.front().host, endpoint.port};
        udpTargets = publicTargets;
    } else {
        qCInfo(connectionServiceLog).noquote()
            << QStringLiteral("Selecting LAN/private GameStream route %1:%2").arg(route->host).arg(route->port);
        // A missing route selects the relay, so this branch has a route to dereference.
        chosen = *route;
        udpTargets = directRouteUdpTargets(endpoint.udpTargets, *route);
    }
    auto normalized = normalizeGameStreamUdpTargets(udpTargets);
    // start() catches this and answers false, so a target list that cannot be normalized leaves
    // the caller on WebRTC.
    if (!normalized) throw std::runtime_error(normalized.error().message.toStdString());
    DeviceInfo target{.deviceId = request.deviceId,
                      .codec = request.codec,
                      .hostClientId = endpoint.hostClientId,
                      .localIp = chosen.host,
                      .localPort = chosen.port,
                      .viewerClientId = request.viewerClientId,
                      .gameStreamHostId = endpoint.hostClientId,
                      .gameStreamSignalingSessionId = endpoint.sessionId,
                      .gameStreamLaunchToken = endpoint.launchToken,
                      .gameStreamLaunchExpiresAtMs = endpoint.expiresAtMs,
                      .gameStreamCertificateSha256 = endpoint.certificateSha256,
                      .gameStreamUdpTargets = std::move(*normalized),
                      .gameStreamControlViaSignaling = relay,
                      .reconnectPin = request.pin,
                      .reauthorizationCredential = request.credential,
                      .gameStreamRecoveryOnly = request.recoveryOnly,
                      .gameStreamRecoveryEpoch = request.recoveryEpoch,
                      .gameStreamInitialBitrateKbps = request.initialBitrateKbps,
                      .gameStreamTargetBitrateKbps = request.targetBitrateKbps,
                      .gameStreamInitialFps = request.initialFps,
                      .gameStreamTargetFps = request.targetFps};

    // An ordinary attempt answers true before the outcome is known, because the manager handles
    // its fallback. A recovery waits, and a connect that succeeds after its epoch has ended still
    // answers false.
    if (!request.recoveryOnly) {
        handOver(manager_, std::move(target));
        co_return true;
    }
    const bool connected = co_await manager_.connect(std::move(target), ConnectionMode::GameStreamDirect);
    co_return connected && !lifetime.expired() && isCurrent(request);
}

}  // namespace lumaris::app
