#include "connection/connection_log.hpp"
#include "connection/connection_manager_notifier.hpp"
#include "connection/connection_service.hpp"

// A fresh GameStream launch grant for a connect in flight: the host spends a grant at its launch,
// so a second launch of the same connect needs a new one, asked for over the same direct-connect
// exchange as the first.
namespace lumaris::app {

QCoro::Task<std::expected<GameStreamLaunchGrant, QString>> ConnectionManagerNotifier::renewGameStreamLaunchGrant(
    DeviceInfo target, std::int64_t generation, QString codec) {
    const Lifetime lifetime = lifetime_;
    const auto cancelled = [] { return std::unexpected(QStringLiteral("Direct connection attempt was cancelled")); };
    const auto credential = webRtcFallbackCredentialFor(target);
    if (!credential || directConnect_ == nullptr) {
        co_return std::unexpected(QStringLiteral("Fresh GameStream launch authorization is unavailable"));
    }
    if (!hostPeer_ || !signalingSession_) {
        co_return std::unexpected(QStringLiteral("Previous GameStream session identity is missing"));
    }
    const QString host = *hostPeer_;
    // The host admits a viewer once per signaling session: the spent one ends first.
    const auto retired = co_await signaling_.endSessionAndWait(host, *signalingSession_, recoveryEpochInvalidated_);
    if (lifetime.expired() || !isCurrent(generation)) co_return cancelled();
    if (!retired && retired.error().kind == SignalingErrorKind::Timeout)
        co_return std::unexpected(retired.error().message);

    struct Granted {
        std::optional<GameStreamLaunchGrant> grant;
        std::optional<std::pair<QString, QString>> acceptedPair;
    };
    auto granted = std::make_shared<Granted>();
    DirectConnectOptions options{
        .attemptIsCurrent = [this, lifetime, generation] { return !lifetime.expired() && isCurrent(generation); },
        .gameStreamRecoveryEpoch = target.gameStreamRecoveryEpoch,
        .gameStreamRecoveryOnly = target.gameStreamRecoveryOnly,
        .onAuthorizationAccepted =
            [granted](const QString& hostId, const QString& sessionId) {
                granted->acceptedPair = std::pair(hostId, sessionId);
            },
        .onLaunchGrant = [granted](GameStreamLaunchGrant grant) { granted->grant = std::move(grant); },
    };
    const auto result = co_await directConnect_->directConnectToDevice(credential->deviceId, credential->pin,
                                                                       std::move(codec), std::move(options));
    if (lifetime.expired()) co_return cancelled();
    const GameStreamLaunchGrant* grant = granted->grant ? &*granted->grant : nullptr;
    const auto pair = grant ? std::optional(std::pair(grant->hostClientId, grant->sessionId)) : granted->acceptedPair;
    const bool sameHost = pair && pair->first == host && !pair->second.isEmpty();
    if (pair && !pair->second.isEmpty() && (!sameHost || !isCurrent(generation))) {
        // Nobody else would end a session the host granted for a connect that no longer wants it.
        signaling_.endSession(pair->first, pair->second);
    } else if (sameHost) {
        // The host holds this session now, also when it came without a grant: a fallback ends it.
        signalingSession_ = pair->second;
    }
    if (!isCurrent(generation)) co_return cancelled();
    if (!result) co_return std::unexpected(result.error().message);
    if (!grant || !sameHost) {
        co_return std::unexpected(QStringLiteral("Fresh GameStream launch grant did not name the same host"));
    }
    qCInfo(connectionManagerLog).noquote()
        << QStringLiteral("Fresh GameStream launch grant authorized (host=%1 session=%2)").arg(host, grant->sessionId);
    co_return *grant;
}

}  // namespace lumaris::app
