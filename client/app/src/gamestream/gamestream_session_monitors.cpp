/*
 * Queries and switches the host's monitors through "/monitors" and remembers the display chosen
 * for a later launch. monitorControl lines requests up on a chain of events, so that those of one
 * capability epoch run one at a time, and monitorControlOnce builds, sends and checks a single
 * request. A selection for a launched stream also carries an authority, which ties the reply to
 * that host session and to the newest selection. The session can be destroyed, disposed or moved
 * to another epoch during a wait, so these conditions are tested again before a result is stored.
 */
#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_session_notifier.hpp"

namespace lumaris::app {

// The request chain is left alone: monitorControl replaces it by itself once the epoch differs.
// The epoch goes back to -1, its value in a new session.
void GameStreamSessionNotifier::forgetMonitorSelection() {
    monitorAuthority_.reset();
    monitorVersion2Seen_ = false;
    preselectedDisplayId_.reset();
    preselectionEpoch_ = -1;
}

std::optional<GameStreamMonitorControlAuthority> GameStreamSessionNotifier::reserveMonitorControlAuthority(
    bool advance) {
    // value_or(0) treats a missing session number like 0, so before a launch there is no authority
    // and a request goes out without one.
    if (disposed_ || hostSessionNumber_.value_or(0) <= 0 || capability_.signalingSessionId.isEmpty()) {
        return std::nullopt;
    }
    return monitorAuthority_.reserve(*hostSessionNumber_, capability_.signalingSessionId, advance);
}

bool GameStreamSessionNotifier::monitorControlAuthorityIsCurrent(
    const GameStreamMonitorControlAuthority& authority) const {
    // The number must be known before it is dereferenced below. resetSessionTracking clears it, so
    // closing the local resources ends every authority handed out earlier.
    return !disposed_ && hostSessionNumber_ &&
           monitorAuthority_.isCurrent(authority, *hostSessionNumber_, capability_.signalingSessionId);
}

QCoro::Task<std::optional<GsMonitorControlResult>> GameStreamSessionNotifier::monitorControl(
    std::optional<int> index, std::optional<GameStreamMonitorControlAuthority> authority,
    bool requireFreshCapability) {
    if (authority && !monitorControlAuthorityIsCurrent(*authority)) co_return std::nullopt;
    // Reserved before the wait below, so that generations follow the order of the calls and not
    // the moment a request gets its turn. Only a selection advances the generation.
    if (!authority) authority = reserveMonitorControlAuthority(index.has_value());
    const qint64 epoch = epochCache_.epoch();
    // The first request of an epoch finds an event that is already set and starts without waiting
    // for requests left over from an older epoch.
    if (monitorChainEpoch_ != epoch || !monitorChain_) {
        monitorChain_ = std::make_shared<AsyncEvent>();
        monitorChain_->set();
        monitorChainEpoch_ = epoch;
    }
    // Each request takes its predecessor's event and leaves its own as the new tail. With calls A,
    // B and C, B waits for A's event and C for B's. Nothing suspends between the two lines, so
    // `mine` is certainly this request's event.
    const auto previous = std::exchange(monitorChain_, std::make_shared<AsyncEvent>());
    const auto mine = monitorChain_;
    const Lifetime lifetime = lifetime_;
    co_await previous->wait();
    std::optional<GsMonitorControlResult> result;
    // The lifetime comes first because the other tests read members, which are gone once the
    // session is destroyed.
    if (!lifetime.expired() && !disposed_ && epochCache_.epoch() == epoch) {
        result = co_await monitorControlOnce(std::move(authority), requireFreshCapability, index);
    }
    // Set even when the request was skipped; otherwise every later request in the chain would wait
    // forever. It uses the local pointer, since `monitorChain_` may already belong to a later
    // request.
    mine->set();
    co_return result;
}

QCoro::Task<std::optional<GsMonitorControlResult>> GameStreamSessionNotifier::monitorControlOnce(
    std::optional<GameStreamMonitorControlAuthority> authority, bool requireFreshCapability,
    std::optional<int> index) {
    const Lifetime lifetime = lifetime_;
    const qint64 epoch = epochCache_.epoch();
    // Tested again here because a newer selection may have been reserved while this request waited
    // for its turn.
    if (authority && !monitorControlAuthorityIsCurrent(*authority)) co_return std::nullopt;
    GameStreamControlQuery parameters;
    if (index) parameters.emplace_back(QStringLiteral("index"), QString::number(*index));
    if (authority) {
        parameters.emplace_back(QStringLiteral("gamesession"), QString::number(authority->gameSession));
        parameters.emplace_back(QStringLiteral("signaling_epoch"), authority->signalingEpoch);
        parameters.emplace_back(QStringLiteral("selection_generation"),
                                QString::number(authority->selectionGeneration));
    }
    GameStreamControlCall call{.path = QStringLiteral("/monitors"),
                               .timeout = kMonitorsLimit,
                               .parameters = std::move(parameters),
                               // Host mode answers "/monitors" itself, over signaling; the host's
                               // NVHTTP port does not know it, even on a direct route.
                               .forceSignaling = true,
                               .requireFreshCapability = requireFreshCapability};
    const auto reply = co_await controlGet(std::move(call));
    if (lifetime.expired() || disposed_ || epochCache_.epoch() != epoch) co_return std::nullopt;
    // A selection reserved while the reply was on its way makes this one obsolete, even if the
    // host answered it properly.
    if (authority && !monitorControlAuthorityIsCurrent(*authority)) co_return std::nullopt;
    if (!reply) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Monitor control over the control path failed: ") + reply.error().message;
        co_return std::nullopt;
    }
    if (reply->statusCode != 200) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Host did not answer /monitors (%1)").arg(reply->statusCode);
        co_return std::nullopt;
    }
    const auto parsed = parseMonitorsControlResponse(reply->body);
    if (!parsed) co_return std::nullopt;
    if (!monitorControlAuthorityMatches(*parsed, authority, monitorVersion2Seen_)) {
        const auto orNull = [](const std::optional<qint64>& value) {
            return value ? QString::number(*value) : QStringLiteral("null");
        };
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral(
                   "Rejected stale, downgraded, or mismatched /monitors reply (protocol=%1, session=%2, generation=%3)")
                   .arg(parsed->protocol)
                   .arg(orNull(parsed->gameSession), orNull(parsed->selectionGeneration));
        co_return std::nullopt;
    }
    // Set only after the reply passed the check above, which receives this flag for later replies.
    // It stays set until forgetMonitorSelection.
    if (parsed->protocol >= 2) monitorVersion2Seen_ = true;
    co_return GsMonitorControlResult{parsed->count, parsed->displayId, parsed->height, parsed->index, parsed->width};
}

QCoro::Task<std::optional<GsDisplaySize>> GameStreamSessionNotifier::preselectNativeMonitor(int index) {
    if (disposed_ || index < 0) co_return std::nullopt;
    const Lifetime lifetime = lifetime_;
    const qint64 epoch = epochCache_.epoch();
    const auto result = co_await monitorControl(index, std::nullopt, true);
    if (lifetime.expired() || disposed_ || epochCache_.epoch() != epoch) co_return std::nullopt;
    // The host must confirm the very index asked for: if 2 was requested and the reply names 0,
    // nothing is stored and an earlier preselection stays as it was.
    if (!result || result->index != index || !result->displayId || !result->width || !result->height) {
        co_return std::nullopt;
    }
    // The display id is kept together with the epoch it was confirmed in, so the two must be
    // written as a pair.
    preselectedDisplayId_ = static_cast<std::uint32_t>(*result->displayId);
    preselectionEpoch_ = epoch;
    co_return GsDisplaySize{static_cast<int>(*result->width), static_cast<int>(*result->height)};
}

QCoro::Task<std::optional<GsDisplaySize>> GameStreamSessionNotifier::preflightNativeDisplayDimensions() {
    if (disposed_) co_return std::nullopt;
    const Lifetime lifetime = lifetime_;
    const qint64 epoch = epochCache_.epoch();
    auto info = co_await getServerInfo();
    // The reply is published under the epoch read before the request. If that is refused, or the
    // host is not paired, `serverInfo_` keeps its old value.
    if (lifetime.expired() || !info || !info->paired || !epochCache_.publish(epoch, *info)) co_return std::nullopt;
    serverInfo_ = info;
    co_return info->nativeDisplay;
}

}  // namespace lumaris::app
