#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/async_event.hpp"
#include "core/clock.hpp"
#include "host/capture_service_client.hpp"
#include "host/gamestream_host_controller.hpp"
#include "host/host_capture_health.hpp"
#include "host/host_display_gate.hpp"
#include "host/host_lifecycle.hpp"
#include "host/host_monitor_selection.hpp"
#include "host/host_viewer_media.hpp"
#include "host/host_viewer_records.hpp"
#include "host/host_viewers.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app {

struct HostViewerServiceParts {
    SignalingService& signaling;
    std::shared_ptr<GameStreamHostController> gameStream;
    HostCaptureCircuit& captureCircuit;
    HostPowerController& power;
    DisplaySleepReader displayAsleep;
    // Asked first when a GameStream viewer falls back to WebRTC with a codec.
    CaptureServiceClient& captureService;
    HostViewerMedia& media;
    Clock& clock;
    // Where what the viewers' signaling leads to is logged; it learns their names here.
    HostViewerRecords& records;
};

// The viewer side of host mode: the registry of viewers being admitted and established, the
// per-(session, viewer) ordering of their signaling, admission by GameStream or WebRTC with the
// display wake and the capture-circuit gate, the WebRTC fallback of GameStream viewers, and their
// departures. One viewer holds one session at a time; every message of another session is stale.
// UI thread; the parts must outlive it, and it must outlive its operations.
class HostViewerService final : public HostViewers {
public:
    static constexpr std::chrono::seconds kEarlierCleanupLimit{2};
    static constexpr std::chrono::seconds kGameStreamGrace{12};
    static constexpr std::chrono::seconds kServerManagedGameStreamGrace{20};

    explicit HostViewerService(HostViewerServiceParts parts);
    ~HostViewerService() override;

    // The hosting lifecycle, once it exists; before any message arrives.
    void attach(HostLifecycle& lifecycle) { lifecycle_ = &lifecycle; }

    bool hasAnyViewer() const override;
    bool isIdleForPublication() const override;
    QList<ViewerSignalingKey> gameStreamSessions() const override;
    bool holdsGameStreamSession(const ViewerSignalingKey& key) const override;
    bool hasNativeWorkInFlight(const QString& viewerId) const override;
    QCoro::Task<> handleSignalingMessage(SignalingMessage message, std::int64_t generation) override;
    void signalingLost() override;
    QCoro::Task<> retireExactAcceptedSession(ViewerSignalingKey key, QString reason) override;
    void clearAdmissionWaits() override { admissionWaits_.clear(); }
    void cancelSessionWatchdog() override { media_.cancelSessionWatchdog(); }
    QCoro::Task<> departWebRtcViewer() override;
    QCoro::Task<> disconnectAllViewers() override;
    QCoro::Task<> detachedWebRtcCleanups() override { return media_.detachedCleanups(); }
    void nativeHostStopped() override;

    // The registry, as the WebRTC transport and the host screen read it.
    const std::optional<QString>& webRtcViewerId() const { return webRtcViewerId_; }
    bool webRtcCaptureCursor() const { return webRtcCaptureCursor_; }
    std::optional<QString> sessionOf(const QString& viewerId) const;
    bool isEstablishedViewer(const QString& viewerId) const;
    bool isKnownViewer(const QString& viewerId) const;
    bool isGameStreamViewer(const QString& viewerId) const { return gameStreamViewerIds_.contains(viewerId); }
    // The WebRTC transport detached its owner's session: the single transport is free again.
    void releaseWebRtcOwner(const QString& viewerId);
    // Publishes the status that the registry implies.
    void refreshHostViewerState();
    // Departure of one viewer; nothing when `expectedSessionId` is no longer its session.
    QCoro::Task<> handleViewerDisconnected(QString viewerId, std::optional<QString> expectedSessionId = std::nullopt,
                                           bool updateState = true);
    // Tells the viewer's current session that capture is paused, and when to try again.
    // EndSession for exactly that pair, then its departure.
    QCoro::Task<> retireExact(QString viewerId, QString sessionId, QString reason, bool updateState = true);
    // The WebRTC transport detached its departed owner: forget it when it holds nothing else.
    void settleDepartedWebRtcViewer(const QString& viewerId);
    void notifyCaptureUnavailable(const QString& viewerId, const HostCaptureHealth& health,
                                  const std::optional<QString>& expectedSessionId = std::nullopt);

    // The monitor of a GameStream viewer: 0 until it picked one.
    int gameStreamMonitorIndex(const QString& viewerId) const;
    void recordGameStreamMonitor(const QString& viewerId, int index) { monitorIndices_[viewerId] = index; }
    std::optional<GameStreamDisplaySelection> gameStreamDisplaySelection(const QString& viewerId) const;
    // Asks the native host to stream another display to the viewer (or to its pending admission,
    // named by the launch token); true when the viewer's selection may be recorded.
    QCoro::Task<bool> switchGameStreamDisplay(QString viewerId, std::int64_t displayId,
                                              std::optional<QString> launchToken);

private:
    struct NativeWork {
        std::shared_ptr<AsyncEvent> done;
        QString sessionId;
    };
    enum class AdmissionRoute { GameStream, WebRtc };
    struct AdmissionRequest {
        QString viewerId;
        QString sessionId;
        QString name;
        bool captureCursor = true;
        bool gameStreamFirst = false;
        bool gameStreamAuthorized = false;
        // The host's signaling identity and the cached endpoint's revision when the route was chosen.
        std::optional<QString> identity;
        std::int64_t endpointRevision = 0;
    };

    // dispatch
    QCoro::Task<> enqueueViewerSignalingOperation(ViewerSignalingKey key, std::function<QCoro::Task<>()> operation);
    QCoro::Task<> handleMessage(SignalingMessage message, std::int64_t generation);
    QCoro::Task<> handleSdpAnswer(QJsonObject payload, std::int64_t generation);
    QCoro::Task<> handleIceCandidate(QJsonObject payload, std::int64_t generation);
    QCoro::Task<> handleCompanionRequest(HostCompanionTransport transport, QJsonObject payload,
                                         std::int64_t generation);
    QCoro::Task<> handlePeerDisconnected(QJsonObject payload);
    void handleServerError(const QJsonObject& payload);
    bool observeGameStreamViewerRouteReady(const QString& viewerId, const QString& sessionId);
    void cancelPendingOnDisconnect(const ViewerSignalingKey& key, const QJsonObject& payload);
    bool isCurrent(std::int64_t generation) const;
    bool hasEstablishedViewer() const;
    void forgetViewerIfInactive(const QString& viewerId);
    void publish(HostState state);

    // admission
    QCoro::Task<> handleConnectionRequest(QJsonObject payload, std::int64_t generation);
    QCoro::Task<bool> awaitEarlierCleanup(ViewerSignalingKey key, std::int64_t generation);
    bool refuseBeforeReservation(const AdmissionRequest& request, AdmissionRoute route);
    void reserve(const AdmissionRequest& request, AdmissionRoute route);
    // The grant, a refusal that leaves the viewer on WebRTC, or nothing when the admission ended.
    QCoro::Task<std::optional<CaptureResponse>> authorizeGameStream(AdmissionRequest request, std::int64_t generation);
    QCoro::Task<> accept(AdmissionRequest request, AdmissionRoute route, std::optional<CaptureResponse> grant,
                         std::int64_t generation);
    bool requestEpochIsCurrent(const QString& viewerId, const QString& sessionId) const;
    bool gameStreamAdmissionIsCurrent(const AdmissionRequest& request) const;
    void refuse(const QString& viewerId, const std::optional<QString>& sessionId);
    void releaseViewerReservation(const QString& viewerId);
    std::shared_ptr<AsyncEvent> beginGameStreamNativeAdmission(const QString& viewerId, const QString& sessionId);
    void finishGameStreamNativeAdmission(const QString& viewerId, const QString& sessionId,
                                         const std::shared_ptr<AsyncEvent>& done);
    QCoro::Task<bool> ensureDisplayPrepared(std::int64_t generation);
    void clearRemoteDisplayIfIdle() { display_.clearIfIdle(hasAnyViewer()); }

    // fallback
    QCoro::Task<> handleWebRtcFallback(QJsonObject payload, std::int64_t generation);
    QCoro::Task<> performWebRtcFallback(QString viewerId, QString sessionId, QJsonObject payload,
                                        std::int64_t generation);
    bool fallbackEpochIsCurrent(const QString& viewerId, const QString& sessionId, std::int64_t generation) const;

    // departure
    QCoro::Task<> retireGameStreamViewerNative(QString viewerId, QString sessionId);
    static QCoro::Task<> runNativeRetirement(HostViewerService* self, QString viewerId,
                                             std::shared_ptr<AsyncEvent> done);
    QCoro::Task<bool> revokeGameStreamViewer(QString viewerId);
    void startGameStreamViewerSignalingGrace(const QString& viewerId, const QString& sessionId,
                                             bool serverManagedGrace);
    void expireGameStreamViewerSignalingGrace(const QString& viewerId, const QString& sessionId, std::uint64_t token);
    QCoro::Task<> disconnectAll(bool updateState);

    SignalingService& signaling_;
    const std::shared_ptr<GameStreamHostController> gameStream_;
    HostCaptureCircuit& captureCircuit_;
    CaptureServiceClient& captureService_;
    HostViewerMedia& media_;
    Clock& clock_;
    HostViewerRecords& records_;
    HostLifecycle* lifecycle_ = nullptr;
    HostDisplayGate display_;

    // Insertion order matters where the status names "the first" of them.
    QStringList pendingViewerIds_;
    std::map<QString, QString> viewerSessionIds_;
    std::map<QString, QString> viewerNames_;
    std::map<QString, bool> viewerCaptureCursor_;
    std::map<QString, QString> cancelledPendingSessions_;
    std::map<ViewerSignalingKey, std::shared_ptr<int>> admissionWaits_;
    std::map<ViewerSignalingKey, std::shared_ptr<AsyncEvent>> viewerSignalingTails_;
    std::optional<QString> webRtcViewerId_;
    bool webRtcCaptureCursor_ = true;
    QStringList gameStreamViewerIds_;
    // A grace's token tells its expiry, which runs a turn of the loop after the timer, whether the
    // grace is still the one that timed out or was cancelled (or started anew) meanwhile.
    struct SignalingGrace {
        std::unique_ptr<ClockTimer> timer;
        std::uint64_t token = 0;
    };
    std::map<QString, SignalingGrace> gameStreamGraceTimers_;
    std::uint64_t nextGraceToken_ = 0;
    std::map<QString, QString> gameStreamFallbackSessions_;
    std::map<QString, NativeWork> nativeAdmissions_;
    std::map<QString, NativeWork> nativeRetirements_;
    std::set<QString> failedNativeCleanupViewerIds_;
    std::int64_t nativeCleanupGeneration_ = 0;
    std::map<QString, int> monitorIndices_;
    std::map<QString, GameStreamDisplaySelection> gameStreamDisplaySelections_;
    // The context of deferred steps: what is still queued is dropped with the service.
    QObject deferred_;
};

}  // namespace lumaris::app
