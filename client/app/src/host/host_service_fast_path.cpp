#include <QRegularExpression>

#include "host/gamestream_publication.hpp"
#include "host/host_service.hpp"
#include "host/host_service_log.hpp"
#include "signaling/host_registration_message.hpp"

// The GameStream fast path: the native GameStream host beside WebRTC. It never fails a start; a
// host that answers "still starting" is kept for a later publication, any other failure leaves
// hosting on WebRTC alone.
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

QCoro::Task<> HostService::stopGameStreamAfterFailedHostStart() {
    nativeGameStreamStartupPending_ = false;
    const CaptureResponse stopped = co_await gameStream_->stop();
    if (!stopped.success) {
        qCWarning(hostServiceLog).noquote()
            << QStringLiteral("Failed to roll back native GameStream host: ") + stopped.error.value_or(QString());
    }
}

}  // namespace lumaris::app
