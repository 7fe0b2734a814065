#include <QRegularExpression>

#include "core/async_result_wait.hpp"
#include "host/gamestream_publication.hpp"
#include "host/host_service.hpp"
#include "host/host_service_log.hpp"
#include "signaling/host_registration_message.hpp"

// The GameStream fast path: the native GameStream host beside WebRTC. It never fails a start; a
// host that answers "still starting", or not within the start's wait, is kept for a later
// publication, any other failure leaves hosting on WebRTC alone.
namespace lumaris::app {
namespace {

bool isStillStarting(const std::optional<QString>& error) {
    return error == u"GameStream listeners are still starting; recovery will continue" ||
           error == u"Capture service response timed out; IPC connection reset";
}

bool isPublishable(const CaptureResponse& endpoint) {
    static const QRegularExpression digest(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return endpoint.port == kGameStreamHttpPort && endpoint.certificateSha256 &&
           digest.match(*endpoint.certificateSha256).hasMatch();
}

}  // namespace

QCoro::Task<std::optional<CaptureResponse>> HostService::startGameStreamFastPath(QString serverName) {
    const std::int64_t generation = lifecycleGeneration_;
    const CaptureResponse started = co_await gameStream_->start(serverName);
    if (!started.success && isStillStarting(started.error)) {
        if (generation == lifecycleGeneration_) nativeGameStreamStartupPending_ = true;
        qCInfo(hostServiceLog) << "Native GameStream startup is pending; preserving its owner for retry";
        co_return std::nullopt;
    }
    if (!started.success) {
        qCWarning(hostServiceLog).noquote() << QStringLiteral("GameStream fast path unavailable; retaining WebRTC: ") +
                                                   started.error.value_or(QString());
        co_await stopGameStreamAfterFailedHostStart();
        co_return std::nullopt;
    }
    if (generation == lifecycleGeneration_) nativeGameStreamStartupPending_ = false;
    if (!isPublishable(started)) {
        co_await stopGameStreamAfterFailedHostStart();
        co_return std::nullopt;
    }
    qCInfo(hostServiceLog).noquote() << gameStreamReadyText(started);
    co_return started;
}

std::shared_ptr<HostService::GameStreamStart> HostService::beginGameStreamFastPath(std::int64_t generation) {
    auto answer = std::make_shared<GameStreamStart>();
    answerGameStreamStart(QPointer<HostService>(this), answer, generation);
    return answer;
}

QCoro::Task<> HostService::answerGameStreamStart(QPointer<HostService> self, std::shared_ptr<GameStreamStart> answer,
                                                 std::int64_t generation) {
    auto endpoint = co_await self->startGameStreamFastPath(self->hostName_);
    // A start still waiting takes the answer first; one that no longer waits left it to adopt.
    answer->settle(endpoint);
    if (self && self->lateGameStreamStart_ == answer) self->adoptLateGameStreamStart(generation, std::move(endpoint));
}

QCoro::Task<std::optional<std::optional<CaptureResponse>>> HostService::awaitGameStreamStart(
    std::shared_ptr<GameStreamStart> answer, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.steadyNow());
    if (answer->isSettled() || left <= std::chrono::milliseconds::zero()) co_return answer->value();
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto waiting = awaitResultWithin(clock_, std::move(answer), left);
    co_return co_await std::move(waiting);
}

// A stop or roll-back of the lifecycle retires the native host itself, after its start answered.
void HostService::adoptLateGameStreamStart(std::int64_t generation, std::optional<CaptureResponse> endpoint) {
    lateGameStreamStart_.reset();
    if (!isCurrent(generation)) return;
    if (endpoint) {
        qCInfo(hostServiceLog) << "Native GameStream host answered after registration; publishing its endpoint";
        gameStreamEndpoint_ = std::move(endpoint);
        freshGameStreamEndpointReady_ = true;
        gameStreamPublicationPending_ = true;
        if (isHosting_) resumeDeferredGameStreamEndpointRefreshIfIdle();
        return;
    }
    // Still starting, the next poll tries again; failed, hosting stays on WebRTC alone.
    gameStreamPublicationPending_ = nativeGameStreamStartupPending_;
    freshGameStreamEndpointReady_ = false;
}

QCoro::Task<> HostService::stopGameStreamAfterFailedHostStart() {
    nativeGameStreamStartupPending_ = false;
    const CaptureResponse stopped = co_await gameStream_->stop();
    if (!stopped.success) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("Failed to roll back native GameStream host: ") + stopped.error.value_or(QString());
    }
}

}  // namespace lumaris::app
