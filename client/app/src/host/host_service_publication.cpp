#include <algorithm>

#include "host/host_service.hpp"
#include "host/host_service_log.hpp"

// Publication of the native GameStream endpoint in the host registration: withdrawing it from the
// registration that signaling replays, restarting the native host (refresh) and publishing the new
// endpoint through a signaling reconnect (republish), only while no viewer is present. Signaling
// is never reconnected under a session in which this program itself views another host: the
// service would end that session with the socket, so the rotation waits until it has ended.
namespace lumaris::app {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{5000};
constexpr std::chrono::milliseconds kLongestRetryDelay{30000};
constexpr int kLongestRetryExponent = 6;

}  // namespace

void HostService::replaceCachedGameStreamEndpoint(const std::optional<CaptureResponse>& endpoint) {
    ++cachedEndpointRevision_;
    if (!signaling_.replaceCachedHostGameStreamEndpoint(gameStreamAdvertOf(endpoint)) && isHosting_) {
        qCWarning(hostServiceLog) << "Could not replace cached GameStream registration endpoint";
    }
}

QCoro::Task<> HostService::prepareGameStreamHostRegistrationReplay() {
    signalingRotationInFlight_ = true;
    replaceCachedGameStreamEndpoint(std::nullopt);
    gameStreamPublicationPending_ = true;
    freshGameStreamEndpointReady_ = false;
    co_return;
}

void HostService::handleGameStreamHostRegistrationCommitted() {
    signalingRotationInFlight_ = false;
    if (hostingLocally()) resumeDeferredGameStreamEndpointRefreshIfIdle();
}

void HostService::invalidateAdvertisedGameStreamEndpoint() {
    replaceCachedGameStreamEndpoint(std::nullopt);
    gameStreamPublicationPending_ = true;
    freshGameStreamEndpointReady_ = false;
}

bool HostService::publicationBlocked() const {
    return viewers_.hasAnyViewer() || !viewers_.isIdleForPublication();
}

void HostService::resumeDeferredGameStreamEndpointRefreshIfIdle() {
    if (gameStreamPublicationPending_ && !publicationBlocked()) refreshAndRepublishGameStreamEndpoint();
}

std::shared_ptr<HostService::Flight> HostService::refreshGameStreamEndpoint() {
    return singleFlight(&HostService::endpointRefreshFlight_, [this] { return performGameStreamEndpointRefresh(); });
}

QCoro::Task<bool> HostService::performGameStreamEndpointRefresh() {
    const std::int64_t generation = lifecycleGeneration_;
    if (!hostingLocally() || !gameStreamHostName_ || !viewers_.isIdleForPublication()) co_return false;
    replaceCachedGameStreamEndpoint(std::nullopt);
    freshGameStreamEndpointReady_ = false;
    gameStreamPublicationPending_ = true;
    if (viewers_.hasAnyViewer()) co_return false;

    CaptureResponse retired = CaptureResponse::succeeded();
    if (!nativeGameStreamStartupPending_) retired = co_await gameStream_->stop();
    if (!hostingLocally() || generation != lifecycleGeneration_) co_return false;
    if (!retired.success) {
        gameStreamEndpoint_.reset();
        freshGameStreamEndpointReady_ = false;
        scheduleGameStreamEndpointRetry();
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("GameStream endpoint refresh could not retire the old generation: ") +
                   retired.error.value_or(QString());
        co_return false;
    }

    auto endpoint = co_await startGameStreamFastPath(*gameStreamHostName_);
    if (!hostingLocally() || generation != lifecycleGeneration_) {
        if (endpoint) co_await stopGameStreamAfterFailedHostStart();
        co_return false;
    }
    gameStreamEndpoint_ = std::move(endpoint);
    gameStreamPublicationPending_ = true;
    freshGameStreamEndpointReady_ = gameStreamEndpoint_.has_value();
    if (gameStreamEndpoint_) {
        endpointRetryAttempts_ = 0;
        endpointRetryNotBefore_.reset();
    } else {
        scheduleGameStreamEndpointRetry();
    }
    co_return true;
}

void HostService::scheduleGameStreamEndpointRetry() {
    const int exponent = std::clamp(endpointRetryAttempts_, 0, kLongestRetryExponent);
    const auto delay = std::clamp(kFirstRetryDelay * (1 << exponent), std::chrono::milliseconds(1), kLongestRetryDelay);
    ++endpointRetryAttempts_;
    endpointRetryNotBefore_ = clock_.steadyNow() + delay;
}

std::shared_ptr<HostService::Flight> HostService::refreshAndRepublishGameStreamEndpoint() {
    return singleFlight(&HostService::endpointRepublishFlight_,
                        [this] { return performGameStreamEndpointRepublish(); });
}

// The endpoint stays out of the cached registration, fresh and owed, until nothing blocks it.
void HostService::withdrawAndDefer() {
    replaceCachedGameStreamEndpoint(std::nullopt);
    freshGameStreamEndpointReady_ = true;
    gameStreamPublicationPending_ = true;
}

QCoro::Task<bool> HostService::performGameStreamEndpointRepublish() {
    if (viewers_.hasAnyViewer() || !gameStreamPublicationPending_ || signalingRotationInFlight_ ||
        !viewers_.isIdleForPublication()) {
        co_return false;
    }
    if (endpointRetryNotBefore_ && clock_.steadyNow() < *endpointRetryNotBefore_) co_return false;
    // The start's own native start publishes or ends GameStream when it answers.
    if (lateGameStreamStart_) co_return false;
    const bool freshWaiting = freshGameStreamEndpointReady_ && gameStreamEndpoint_;
    if (freshWaiting && rotationWaitsForViewing()) co_return false;
    if (!freshWaiting) co_await Flight::wait(refreshGameStreamEndpoint());
    if (!isHosting_ || !gameStreamEndpoint_ || !freshGameStreamEndpointReady_) co_return false;

    const auto deferred = [this] {
        return viewers_.hasAnyViewer() || signalingRotationInFlight_ || rotationWaitsForViewing();
    };
    if (deferred()) {
        withdrawAndDefer();
        co_return false;
    }
    replaceCachedGameStreamEndpoint(gameStreamEndpoint_);
    freshGameStreamEndpointReady_ = false;
    if (deferred()) {
        withdrawAndDefer();
        co_return false;
    }
    signalingRotationInFlight_ = true;
    gameStreamPublicationPending_ = false;
    if (!signaling_.reconnectForHostRegistrationReplay(true)) {
        withdrawAndDefer();
        // A client that reconnects anyway replays the registration and ends the rotation itself.
        signalingRotationInFlight_ = !signaling_.isConnected();
    }
    co_return true;
}

bool HostService::rotationWaitsForViewing() const {
    return signaling_.carriesViewerSession();
}

// Withdrawn endpoints are republished after the reconnect, whose replay runs the preparation hook.
// While the rotation waits for this program's viewer session, the owed publication brings it
// about later.
void HostService::rotateSignaling() {
    if (rotationWaitsForViewing()) return;
    signalingRotationInFlight_ = true;
    if (!signaling_.reconnectForHostRegistrationReplay() && signaling_.isConnected()) {
        signalingRotationInFlight_ = false;
    }
}

}  // namespace lumaris::app
