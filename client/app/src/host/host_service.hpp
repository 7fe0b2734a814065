#pragma once

#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/async_quiescence_tracker.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "host/gamestream_host_controller.hpp"
#include "host/gamestream_publication.hpp"
#include "host/host_ipv4_addresses.hpp"
#include "host/host_lifecycle.hpp"
#include "host/host_power_controller.hpp"
#include "host/host_viewers.hpp"
#include "host/hosting_control.hpp"
#include "host/native_bridge.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app {

struct HostServiceParts {
    SignalingService& signaling;
    std::shared_ptr<GameStreamHostController> gameStream;
    HostPowerController& power;
    // For the operating system's permission prompts.
    NativeBridge& native;
    HostViewers& viewers;
    Clock& clock;
    // The server name of the native GameStream host and the registration's device name.
    QString hostName;
    HostIpv4AddressSource ipv4Addresses = systemHostIpv4Addresses;
};

// Host mode's lifecycle: start (power assertion, the native GameStream host, signaling and the
// host registration), the roll-back of a failed start, stop; and, while hosting, keeping the
// registration's GameStream endpoint true (withdrawn when the native host fails, its reachability
// or the host's IPv4 network changes; republished by a signaling reconnect while no viewer is
// present) and ending GameStream sessions that the native host no longer holds. Hosting admits
// viewers only over TLS-protected signaling, or to a service on loopback. Every wait re-checks the
// lifecycle generation, which every start, stop and roll-back advances. UI thread; the parts
// must outlive it, and it must outlive its operations (stop it before it goes).
class HostService final : public HostingControl, public HostLifecycle {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kMonitorPeriod{5};
    static constexpr std::chrono::seconds kQuiescenceLimit{10};
    static constexpr std::chrono::seconds kSessionSnapshotLimit{10};
    static constexpr int kMissingSnapshotsToRetire = 2;
    // How long a start waits for the native GameStream host before it registers without it,
    // counted from the native start's beginning while signaling connects meanwhile: a native start
    // whose STUN servers answer takes well under 200 ms, one whose lookups go unanswered takes
    // seconds, and "Registered" should follow the start within a second.
    static constexpr std::chrono::milliseconds kGameStreamStartWait{500};

    explicit HostService(HostServiceParts parts, QObject* parent = nullptr);
    ~HostService() override;

    const HostState& hostState() const override { return state_; }
    QCoro::Task<bool> startHosting(HostMode mode) override;
    QCoro::Task<> stopHosting() override;
    QCoro::Task<> disconnectViewer() override;

    bool isHosting() const { return isHosting_; }
    void publishHostState(HostState state) override { updateState(std::move(state)); }
    bool gameStreamPublicationPending() const override { return gameStreamPublicationPending_; }
    void invalidateAdvertisedGameStreamEndpoint() override;
    void forgetMissingSessions(const QString& viewerId) override;
    // Completes when the current hosting lifecycle ends.
    std::shared_ptr<AsyncEvent> hostingStopped() const { return hostingStopped_; }
    std::int64_t lifecycleGeneration() const override { return lifecycleGeneration_; }
    bool isStopping() const override { return stopFlight_ != nullptr; }
    // Advanced at every replacement of the registration's cached endpoint.
    std::int64_t cachedEndpointRevision() const override { return cachedEndpointRevision_; }
    const std::optional<CaptureResponse>& gameStreamEndpoint() const { return gameStreamEndpoint_; }

    // Starts an owed refresh and republish once no viewer is present and the host is idle.
    void resumeDeferredGameStreamEndpointRefreshIfIdle() override;

private:
    using Flight = AsyncResult<bool>;
    using FlightSlot = std::shared_ptr<Flight> HostService::*;
    using Operation = std::function<QCoro::Task<bool>()>;

    std::shared_ptr<Flight> singleFlight(FlightSlot slot, Operation operation);
    static QCoro::Task<> fly(QPointer<HostService> self, FlightSlot slot, std::shared_ptr<Flight> flight,
                             Operation operation);
    void updateState(HostState state);

    // lifecycle
    QCoro::Task<bool> performStartHosting(HostMode mode);
    QCoro::Task<std::expected<void, QString>> startSteps(std::int64_t generation, HostMode mode, bool& gameStreamBegun);
    std::expected<void, QString> checkSignalingIsSafe() const;
    void requestPermissionsOnce();
    void subscribeToSignaling(std::int64_t generation);
    QCoro::Task<> dispatchSignalingMessage(SignalingMessage message, std::int64_t generation);
    void handleRegistered(const SignalingMessage& message, std::int64_t generation);
    QCoro::Task<> rollbackFailedLocalHostStart(bool stopGameStream);
    QCoro::Task<bool> performStopHosting(std::shared_ptr<Flight> runningStart);
    void leaveHosting();
    void cancelSignalingSubscriptions();
    // Departures and bounded waits common to stop and roll-back; `beforeCleanups` runs just before
    // the wait for detached WebRTC clean-ups.
    QCoro::Task<> releaseViewers(QString quiescenceWarning, QString cleanupWarning,
                                 std::function<QCoro::Task<>()> beforeCleanups);
    QCoro::Task<> waitBounded(std::function<QCoro::Task<>()> wait, std::chrono::milliseconds limit, QString warning);
    void resetPublication();
    bool isCurrent(std::int64_t generation) const { return generation == lifecycleGeneration_ && !isStopping(); }

    // GameStream fast path
    using GameStreamStart = AsyncResult<std::optional<CaptureResponse>>;
    QCoro::Task<std::optional<CaptureResponse>> startGameStreamFastPath(QString serverName);
    std::shared_ptr<GameStreamStart> beginGameStreamFastPath(std::int64_t generation);
    static QCoro::Task<> answerGameStreamStart(QPointer<HostService> self, std::shared_ptr<GameStreamStart> answer,
                                               std::int64_t generation);
    QCoro::Task<std::optional<std::optional<CaptureResponse>>> awaitGameStreamStart(
        std::shared_ptr<GameStreamStart> answer, std::chrono::steady_clock::time_point deadline);
    void adoptLateGameStreamStart(std::int64_t generation, std::optional<CaptureResponse> endpoint);
    QCoro::Task<> stopGameStreamAfterFailedHostStart();

    // publication
    void replaceCachedGameStreamEndpoint(const std::optional<CaptureResponse>& endpoint);
    QCoro::Task<> prepareGameStreamHostRegistrationReplay();
    void handleGameStreamHostRegistrationCommitted();
    std::shared_ptr<Flight> refreshGameStreamEndpoint();
    QCoro::Task<bool> performGameStreamEndpointRefresh();
    std::shared_ptr<Flight> refreshAndRepublishGameStreamEndpoint();
    QCoro::Task<bool> performGameStreamEndpointRepublish();
    void scheduleGameStreamEndpointRetry();
    bool publicationBlocked() const;
    void withdrawAndDefer();
    bool rotationWaitsForViewing() const;
    void rotateSignaling();
    bool hostingLocally() const { return isHosting_ && mode_ == HostMode::Local; }

    // monitors
    struct Ipv4Observation {
        // Nothing when the lookup was inconclusive.
        std::optional<Ipv4AddressSet> addresses;
    };
    void startGameStreamEndpointMonitoring();
    void stopGameStreamEndpointMonitoring();
    void armPeriodic(std::unique_ptr<ClockTimer>& slot, QCoro::Task<> (HostService::*poll)());
    QCoro::Task<> pollGameStreamEndpoint();
    QCoro::Task<> performEndpointPoll(std::int64_t generation);
    void checkHostNetwork(const CaptureResponse& endpoint);
    Ipv4Observation observeHostIpv4Addresses() const;
    QCoro::Task<> pollGameStreamSessionLiveness();
    static QCoro::Task<> trackSessionSnapshot(QPointer<HostService> self,
                                              std::shared_ptr<AsyncResult<CaptureResponse>> snapshot,
                                              std::shared_ptr<GameStreamHostController> gameStream);
    void countMissingSessions(const QList<ViewerSignalingKey>& expected, const QStringList& pairedClients,
                              std::int64_t generation);
    void retireMissingNativeGameStreamSession(const ViewerSignalingKey& key, std::int64_t generation);

    SignalingService& signaling_;
    const std::shared_ptr<GameStreamHostController> gameStream_;
    HostPowerController& power_;
    NativeBridge& native_;
    HostViewers& viewers_;
    Clock& clock_;
    const QString hostName_;
    const HostIpv4AddressSource ipv4Addresses_;

    HostState state_;
    std::int64_t lifecycleGeneration_ = 0;
    std::shared_ptr<Flight> startFlight_;
    std::shared_ptr<Flight> stopFlight_;
    bool isHosting_ = false;
    std::optional<HostMode> mode_;
    std::shared_ptr<AsyncEvent> hostingStopped_ = std::make_shared<AsyncEvent>();
    bool permissionsRequested_ = false;
    QMetaObject::Connection signalingStateSubscription_;
    QMetaObject::Connection signalingMessageSubscription_;
    AsyncQuiescenceTracker signalingHandlers_;

    std::optional<QString> gameStreamHostName_;
    std::optional<CaptureResponse> gameStreamEndpoint_;
    bool gameStreamPublicationPending_ = false;
    bool nativeGameStreamStartupPending_ = false;
    bool freshGameStreamEndpointReady_ = false;
    bool signalingRotationInFlight_ = false;
    // The start's native start, which outlived the start's wait: its answer publishes or ends
    // GameStream for this lifecycle, and until then nothing else refreshes or republishes.
    std::shared_ptr<GameStreamStart> lateGameStreamStart_;
    std::int64_t cachedEndpointRevision_ = 0;
    std::shared_ptr<Flight> endpointRefreshFlight_;
    std::shared_ptr<Flight> endpointRepublishFlight_;
    int endpointRetryAttempts_ = 0;
    std::optional<std::chrono::steady_clock::time_point> endpointRetryNotBefore_;

    std::unique_ptr<ClockTimer> endpointMonitorTimer_;
    std::unique_ptr<ClockTimer> sessionLivenessTimer_;
    std::optional<std::int64_t> endpointPollGeneration_;
    std::shared_ptr<AsyncResult<CaptureResponse>> sessionSnapshotInFlight_;
    std::map<ViewerSignalingKey, int> missingSessionCounts_;
    HostNetworkChangeTracker networkChangeTracker_;
    // Taken at start, before the native host started; the first poll compares with it.
    std::optional<Ipv4Observation> pendingIpv4Observation_;
};

}  // namespace lumaris::app
