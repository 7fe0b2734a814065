#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "connection/connection_recovery_rules.hpp"
#include "connection/connection_state.hpp"
#include "connection/device_info.hpp"
#include "connection/direct_connect_options.hpp"
#include "connection/gamestream_control_gates.hpp"
#include "connection/gamestream_pressed_input_ledger.hpp"
#include "connection/gamestream_rate_figures.hpp"
#include "connection/gamestream_start_up.hpp"
#include "connection/gamestream_stopwatch.hpp"
#include "connection/gamestream_video_liveness_tracker.hpp"
#include "connection/webrtc_viewer_session.hpp"
#include "core/async_event.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "core/gamestream_quality_change_request.hpp"
#include "core/settings_notifier.hpp"
#include "gamestream/gamestream_audio_adapter.hpp"
#include "gamestream/gamestream_session_notifier.hpp"
#include "gamestream/gamestream_video_adapter.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app {

class ConnectionService;

struct ConnectionManagerParts {
    SignalingService& signaling;
    const SettingsNotifier& settings;
    Clock& clock;
    WebRtcViewerSessions& viewerSessions;
    GameStreamStartUp& gameStreamStartUp;
};

// A gamepad event of the remote screen; the optional fields are sent only when given.
struct GameStreamGamepadEvent {
    int gamepadId = 0;
    // "button", "axis", "connected", "disconnected" ...
    QString eventType;
    std::optional<int> button;
    std::optional<bool> pressed;
    std::optional<int> axis;
    std::optional<double> value;
};

// How one release of the held GameStream input goes: a failed release keeps what nobody changed
// meanwhile and tries again while the budget lasts.
struct GameStreamInputReleaseOptions {
    bool retainOnFailure = true;
    int retryBudget = 1;
};

struct SignalingRecoveryFlags {
    // A terminal loss still tries a fresh GameStream session.
    bool reconnectAfterTerminal = false;
    // The service keeps the session for its own, longer grace.
    bool serverManagedGrace = false;
    // The peer is gone for good: no grace.
    bool terminal = false;
};

// Owns the viewer's one remote connection and the ConnectionState the remote screen shows: starts
// it on the GameStream path or the WebRTC path, supersedes stale connects, ends connections,
// keeps a live GameStream session through a short loss of its signaling peer and reconnects it
// afterwards within bounds, and hands the WebRTC viewer session a freshly authorised host when
// GameStream falls back. Every connect, disconnect and the disposal advance the connect
// generation; work of an older generation stops at its next check. Lives on the UI loop.
class ConnectionManagerNotifier final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kSignalingRecoveryGrace{12};
    static constexpr std::chrono::seconds kServerManagedRecoveryGrace{20};
    static constexpr int kSignalingReconnectAttempts = 3;
    static constexpr std::chrono::seconds kSignalingReconnectTimeout{20};
    static constexpr std::chrono::seconds kFreshFallbackTimeout{8};
    // A fresh WebRTC fallback that the host refuses is asked for this often in all, this far apart:
    // longer than the host waits for the clean-up of a viewer's previous session.
    static constexpr int kFreshFallbackRequests = 3;
    static constexpr std::chrono::milliseconds kFreshFallbackRetryPause{2500};

    explicit ConnectionManagerNotifier(ConnectionManagerParts parts, QObject* parent = nullptr);
    // Disposes.
    ~ConnectionManagerNotifier() override;

    // The direct connect that re-authorises hosts; set once by the owner of both, before use.
    void bindConnectionService(ConnectionService& service) { directConnect_ = &service; }

    const ConnectionState& state() const { return state_; }

    // True once the connection was established. A connect in flight is joined, except that an
    // ordinary target replaces a recovery-only one, and any target replaces one that a disconnect
    // or a newer connect superseded: it runs once that one has ended.
    QCoro::Task<bool> connect(DeviceInfo target, ConnectionMode mode);
    // Completes when the connection is torn down; joins a disconnect in flight.
    QCoro::Task<> disconnect();
    // Sends the session's end to the host, as a disconnect does first, and nothing more.
    void endSessionAsTheApplicationEnds();
    // Final: disconnects, and nothing changes the state afterwards.
    void dispose();

    void notifyWebRtcSessionConnected(const QString& hostClientId);
    // The host reported the GameStream session's signaling route ready; true when it is the
    // current pair.
    bool observeGameStreamSessionRouteReady(const QString& hostId, const QString& sessionId);
    // True when the manager keeps the live GameStream session of that pair through the loss.
    bool beginGameStreamSignalingRecovery(const QString& hostId, const QString& sessionId,
                                          SignalingRecoveryFlags flags = {});
    bool managesSession(const QString& hostClientId) const;
    bool isGameStreamMode() const { return state_.mode == ConnectionMode::GameStreamDirect; }
    // The highest height the running GameStream session takes without a new launch; none when it
    // keeps its launched size, or without a session.
    std::optional<int> gameStreamResolutionCeiling() const;

    // GameStream input and control for the remote screen, its toolbar and monitor selection. They
    // act only while the mode is gameStreamDirect; otherwise they answer false or nothing.
    // Coordinates are 0..1 of the picture.
    bool sendGameStreamRawKey(const QString& hostClientId, bool pressed, int keyCode);
    bool sendGameStreamMouseButton(int button, bool pressed);
    bool sendGameStreamMouseButtonAt(int button, bool pressed, double x, double y);
    bool sendGameStreamMouseScroll(double dx, double dy);
    bool sendGameStreamMouseAbsolute(double x, double y);
    bool sendGameStreamMouseDelta(double dx, double dy);
    bool sendGameStreamGamepadEvent(const GameStreamGamepadEvent& event);
    bool sendGameStreamText(const QString& text);
    // Releases every key and button held on the host; true when a release was queued.
    bool releaseGameStreamInput();
    // Bitrate (kbit/s), frame rate and height (0 keeps it); nothing without a session.
    std::optional<GameStreamQualityChangeRequest> setGameStreamQuality(int bitrateKbps, int fps, int height);
    // True when the request was sent.
    QCoro::Task<bool> setGameStreamHostDisplayResolution(int width, int height);
    QCoro::Task<bool> requestHostDisplayModes();
    // Monitor selection on the host; the monitor the result names becomes the selected one.
    QCoro::Task<std::optional<GsMonitorControlResult>> gameStreamMonitorControl(
        std::optional<int> monitorId, std::optional<GameStreamMonitorControlAuthority> authority = std::nullopt);
    std::optional<GameStreamMonitorControlAuthority> reserveGameStreamMonitorControlAuthority(bool advance);
    bool gameStreamMonitorControlAuthorityIsCurrent(const GameStreamMonitorControlAuthority& authority) const;
    void rememberGameStreamMonitorIntent(int monitorId);
    // A reconnect onto another host monitor runs.
    bool monitorReconnectInProgress() const { return pendingMonitorReconnect_.has_value(); }
    // A stream launched at the host's native resolution must be launched again to show another
    // monitor; true once the new stream shows it.
    QCoro::Task<bool> reconnectForNativeGameStreamMonitor(int monitorId);
    // A monitor switch is under way: for 12 s a stalled picture asks for key frames instead of
    // falling back to WebRTC.
    void holdGameStreamFallback();

    // Recovery epochs, which end GameStream recovery attempts started under an older one.
    void invalidateGameStreamRecoveryAttempts();
    bool isGameStreamRecoveryEpochLive(std::int64_t epoch) const;
    // Set once that epoch stops being live (at once when it already is not).
    std::shared_ptr<AsyncEvent> gameStreamRecoveryInvalidated(std::int64_t epoch);
    // A recovery attempt of that epoch ran out of time: the epoch ends, and the bounded reconnect
    // makes its next attempt under a fresh one.
    void cancelGameStreamRecoveryEpoch(std::int64_t epoch);

Q_SIGNALS:
    void stateChanged(const lumaris::app::ConnectionState& state);

private:
    using Lifetime = std::weak_ptr<void>;
    class StartUpContext;
    friend class StartUpContext;

    struct ConnectFlight {
        std::shared_ptr<AsyncResult<bool>> result = std::make_shared<AsyncResult<bool>>();
        bool recoveryOnly = false;
        std::int64_t generation = 0;
        QString hostClientId;
        ConnectionMode mode = ConnectionMode::Unknown;
    };
    struct GameStreamItems {
        GameStreamSessionNotifier* session = nullptr;
        const GameStreamRateFigureSource* rates = nullptr;
        WebRtcViewerSession* companion = nullptr;
        std::shared_ptr<GameStreamVideoAdapter> video;
        std::shared_ptr<GameStreamAudioAdapter> audio;
    };
    // The live liveness watch: the tracker the committed session feeds, on its stopwatch.
    struct LivenessWatch {
        std::shared_ptr<GameStreamVideoLivenessTracker> tracker;
        std::shared_ptr<GameStreamStopwatch> stopwatch;
        std::unique_ptr<ClockTimer> timer;
        // Checks, more often than the tracker is polled, whether the picture stopped.
        std::unique_ptr<ClockTimer> pictureTimer;
    };
    struct MonitorReconnect {
        std::shared_ptr<AsyncResult<bool>> result;
        DeviceInfo target;
    };
    struct RecoveryWindow {
        QString hostId;
        QString sessionId;
        std::unique_ptr<ClockTimer> graceTimer;
    };
    struct ReconnectPlan {
        std::int64_t generation = 0;
        std::int64_t epoch = 0;
        GameStreamSessionNotifier* session = nullptr;
        QString signalingSession;
        QString codec;
        GameStreamRecoveryQuality quality;
        std::int64_t targetSerial = 0;
        WebRtcViewerSession* companion = nullptr;
        // The host monitor the stream showed, chosen again once the new stream commits.
        qint64 monitor = 0;
        bool reconnect = false;
    };

    bool isCurrent(std::int64_t generation) const { return !disposed_ && generation == generation_; }
    // Starts a new generation: the work of the current one stops, and its waits end, at once.
    std::int64_t advanceGeneration();
    void setState(const ConnectionStateChange& change);
    void setStateWhenCurrent(std::int64_t generation, const ConnectionStateChange& change);
    void advanceRecoveryEpoch();

    // connect
    QCoro::Task<> runConnect(std::shared_ptr<ConnectFlight> previous, DeviceInfo target, ConnectionMode mode,
                             std::int64_t generation, std::shared_ptr<ConnectFlight> flight);
    QCoro::Task<bool> connectInner(DeviceInfo target, ConnectionMode mode, std::int64_t generation);
    QCoro::Task<bool> connectGameStream(DeviceInfo target, std::int64_t generation);

    // WebRTC
    struct WebRtcConnect {
        std::optional<QString> fallbackReason;
        bool requestHostFallback = false;
    };
    QCoro::Task<bool> connectWebRtc(DeviceInfo target, std::int64_t generation, WebRtcConnect how);
    QCoro::Task<std::expected<bool, QString>> authorizeFreshWebRtcFallback(DeviceInfo target, std::int64_t generation,
                                                                           WebRtcViewerSession& session,
                                                                           std::optional<QString> fallbackReason);
    QCoro::Task<bool> useWebRtcFallback(DeviceInfo target, std::int64_t generation, QString reason);
    QCoro::Task<std::expected<GameStreamLaunchGrant, QString>> renewGameStreamLaunchGrant(DeviceInfo target,
                                                                                          std::int64_t generation,
                                                                                          QString codec);
    void restoreWebRtcAudio();

    // disconnect
    std::shared_ptr<AsyncEvent> beginDisconnect();
    QCoro::Task<> runDisconnect(std::shared_ptr<AsyncEvent> flight);
    QCoro::Task<> disconnectSession();
    QCoro::Task<> disconnectForRecovery(std::int64_t epoch);

    // signaling recovery
    void endRecoveryWindow();
    void expireGameStreamSignalingRecovery(const QString& hostId, const QString& sessionId, bool reconnect);
    QCoro::Task<> runSignalingReconnect(ReconnectPlan plan, std::shared_ptr<AsyncEvent> flight);
    QCoro::Task<> reconnectGameStream(ReconnectPlan plan);
    void reportGameStreamRecoveryFailed(WebRtcViewerSession* companion);
    // A bounded reconnect runs under a live epoch: the page says that the session reconnects.
    bool gameStreamRecoveryReconnecting() const;
    bool recoveryAttemptTimedOut(std::int64_t epoch) const;
    bool isGameStreamConnected() const;

    // GameStream liveness and the committed-path fallback
    void recordGameStreamSubmissionStarted(std::uint32_t frameIndex, bool keyframe);
    void recordGameStreamSubmissionSettled(const GameStreamVideoTelemetry& telemetry);
    void recordGameStreamVideoLiveness(std::optional<std::uint32_t> frameIndex, bool nativeProgressWithoutTelemetry);
    void recordGameStreamControlLiveness();
    QCoro::Task<> requestTrackedGameStreamRecoveryIdr(std::shared_ptr<GameStreamStopwatch> stopwatch,
                                                      std::function<bool()> valid, QString reason,
                                                      GameStreamSessionNotifier* session,
                                                      std::shared_ptr<GameStreamVideoLivenessTracker> tracker);
    void startGameStreamLivenessWatch(std::shared_ptr<GameStreamStopwatch> stopwatch, std::int64_t generation,
                                      GameStreamSessionNotifier* session,
                                      std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
                                      std::shared_ptr<GameStreamVideoAdapter> video);
    void armGameStreamLivenessTimer(std::int64_t generation, GameStreamSessionNotifier* session,
                                    std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
                                    std::shared_ptr<GameStreamVideoAdapter> video);
    void pollGameStreamLiveness(std::int64_t generation, GameStreamSessionNotifier* session,
                                std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
                                std::shared_ptr<GameStreamVideoAdapter> video);
    void stopGameStreamLivenessWatch();
    void checkGameStreamPicture(std::int64_t generation, GameStreamSessionNotifier* session,
                                std::shared_ptr<GameStreamVideoLivenessTracker> tracker);
    void watchGameStreamState(std::int64_t generation, GameStreamSessionNotifier* session);
    void releaseGameStreamStateWatch();
    void scheduleGameStreamFallback(std::shared_ptr<GameStreamAudioAdapter> audio, std::int64_t generation,
                                    QString reason, GameStreamSessionNotifier* session,
                                    std::shared_ptr<GameStreamVideoAdapter> video);
    QCoro::Task<> runGameStreamFallback(std::shared_ptr<GameStreamAudioAdapter> audio, std::int64_t generation,
                                        QString reason, GameStreamSessionNotifier* session,
                                        std::shared_ptr<GameStreamVideoAdapter> video);
    void deferGameStreamFallbackWithIdr(GameStreamSessionNotifier* session, std::int64_t generation,
                                        const QString& reason);
    bool gameStreamFallbackHeld() const;

    // GameStream input and control
    GameStreamSessionNotifier* inputGameStream() const;
    bool sendGameStreamInput(GsInputType type, const GsInputFields& fields);
    std::shared_ptr<AsyncResult<bool>> queueGameStreamInputRelease(GameStreamSessionNotifier& session,
                                                                   GameStreamInputReleaseOptions options);
    QCoro::Task<> runGameStreamInputRelease(std::shared_ptr<AsyncResult<bool>> previous,
                                            GameStreamSessionNotifier* session, GameStreamInputReleaseOptions options,
                                            std::shared_ptr<AsyncResult<bool>> release);
    QCoro::Task<> commitGameStreamQuality(GameStreamSessionNotifier* session, std::int64_t token, int fps, int bitrate,
                                          int height, std::shared_ptr<AsyncResult<bool>> committed);
    void invalidateNativeMonitorReconnect();
    QCoro::Task<> runNativeMonitorReconnect(std::shared_ptr<AsyncResult<bool>> previous, DeviceInfo target,
                                            std::int64_t token, std::shared_ptr<AsyncEvent> invalidated,
                                            std::shared_ptr<AsyncResult<bool>> result);
    QCoro::Task<bool> reconnectNativeMonitor(DeviceInfo target, std::int64_t token,
                                             std::shared_ptr<AsyncEvent> invalidated);

    SignalingService& signaling_;
    const SettingsNotifier& settings_;
    Clock& clock_;
    WebRtcViewerSessions& viewerSessions_;
    GameStreamStartUp& gameStreamStartUp_;
    ConnectionService* directConnect_ = nullptr;
    // Coroutines hold a weak reference and stop, untouched, once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    ConnectionState state_;
    bool disposed_ = false;
    std::optional<DeviceInfo> target_;
    // Counts the targets recorded, so that a recovery notices a new one.
    std::int64_t targetSerial_ = 0;
    std::int64_t generation_ = 0;
    // Set when the current generation ends.
    std::shared_ptr<AsyncEvent> generationEnded_ = std::make_shared<AsyncEvent>();
    std::shared_ptr<ConnectFlight> connectFlight_;
    std::shared_ptr<AsyncEvent> disconnectFlight_;
    std::shared_ptr<AsyncEvent> reconnectFlight_;
    // The recovery epoch the bounded reconnect in flight runs under.
    std::int64_t reconnectEpoch_ = -1;
    std::optional<QString> hostPeer_;
    std::optional<QString> signalingSession_;
    bool routeReady_ = false;
    std::int64_t recoveryEpoch_ = 0;
    std::shared_ptr<AsyncEvent> recoveryEpochInvalidated_ = std::make_shared<AsyncEvent>();
    // The epoch that a recovery attempt's own time-out ended; no newer connect or disconnect did.
    std::int64_t timedOutRecoveryEpoch_ = -1;
    std::optional<RecoveryWindow> recoveryWindow_;
    GameStreamItems gameStream_;
    WebRtcViewerSession* mutedWebRtcAudio_ = nullptr;
    // The companion a recovery attempt hands to the session it starts.
    WebRtcViewerSession* recoveryCompanion_ = nullptr;

    GameStreamPressedInputLedger inputLedger_;
    std::shared_ptr<AsyncResult<bool>> pendingRelease_;
    std::unique_ptr<ClockTimer> releaseRetry_;
    GameStreamQualityCommitGate qualityGate_;
    GameStreamMonitorIntentStore monitorIntents_;
    GameStreamMonitorReconnectGate monitorReconnectGate_;
    std::optional<MonitorReconnect> pendingMonitorReconnect_;
    std::shared_ptr<AsyncEvent> monitorReconnectInvalidated_ = std::make_shared<AsyncEvent>();
    // The host monitor the stream shows, as its position in the host's list of monitors.
    qint64 selectedMonitor_ = 0;
    int frameRateInUse_ = 60;
    std::optional<QDateTime> fallbackHoldUntil_;
    std::optional<LivenessWatch> liveness_;
    QMetaObject::Connection stateWatch_;
    bool fallbackPending_ = false;
    std::unique_ptr<ClockTimer> fallbackTurn_;
};

}  // namespace lumaris::app
