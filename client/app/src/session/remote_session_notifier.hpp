#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/async_quiescence_tracker.hpp"
#include "core/async_result.hpp"
#include "core/async_single_flight_gate.hpp"
#include "core/host_control_command_result.hpp"
#include "core/host_display_mode.hpp"
#include "core/latest_async_value_sender.hpp"
#include "core/normalized_ice_candidate.hpp"
#include "core/peer_refusal_log.hpp"
#include "core/session_lifecycle_gate.hpp"
#include "core/session_peer_binding.hpp"
#include "data_channel.hpp"
#include "media_stream.hpp"
#include "peer_connection.hpp"
#include "session/first_decoded_frame_watch.hpp"
#include "session/fresh_peer_authorization.hpp"
#include "session/game_stream_companion.hpp"
#include "session/generation_native_poll_registry.hpp"
#include "session/pending_ice_candidates.hpp"
#include "session/qt_remote_input.hpp"
#include "session/remote_audio_route_state.hpp"
#include "session/remote_cursor.hpp"
#include "session/remote_input_message.hpp"
#include "session/remote_key_translation.hpp"
#include "session/remote_monitor_selection.hpp"
#include "session/remote_session_clipboard.hpp"
#include "session/remote_session_services.hpp"
#include "session/session_state.hpp"
#include "session/webrtc_media_readiness_gate.hpp"
#include "session/webrtc_quality_controller.hpp"
#include "session/webrtc_reconnect_attempt_budget.hpp"
#include "session/webrtc_stats_sample.hpp"
#include "signaling/signaling_message.hpp"

namespace lumaris::app {

enum class HostControlTransport { InputReliable, Companion };

// The viewer side of one WebRTC remote-desktop session with one host: it answers the host's offer,
// trickles candidates both ways, counts as connected only once decoded video arrives, replaces a
// dropped transport within a budget of attempts, measures the session every second and steps the
// stream quality. Every start, reconnect attempt and disconnect begins a lifecycle generation;
// asynchronous work carries the generation it was started for and stops once it is stale. Lives on
// the UI loop; it may be destroyed while its work is suspended.
class RemoteSessionNotifier final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kCleanupLimit{5};
    static constexpr std::chrono::seconds kChannelCloseLimit{2};
    static constexpr std::chrono::seconds kPeerCloseLimit{5};
    static constexpr std::chrono::seconds kDescriptionLimit{10};
    static constexpr std::chrono::seconds kFirstFrameLimit{15};
    static constexpr std::chrono::seconds kFirstReconnectDelay{5};
    // How long a closed input channel waits for the host's notice that it left.
    static constexpr std::chrono::seconds kClosedInputChannelGrace{3};
    static constexpr std::chrono::seconds kNextReconnectDelay{8};
    static constexpr std::chrono::seconds kReconnectExchangeLimit{7};
    static constexpr std::chrono::seconds kStatsPeriod{1};
    static constexpr std::chrono::seconds kKeepalivePeriod{5};
    static constexpr std::chrono::seconds kStatsPollLimit{3};
    static constexpr std::chrono::seconds kMemoryPeriod{3};
    static constexpr std::chrono::milliseconds kAudioRefreshPause{100};
    static constexpr std::chrono::seconds kHostControlConfirmationLimit{5};
    static constexpr QStringView kCleanupTimedOut = u"Connection cleanup timed out";

    using Authorization = std::shared_ptr<FreshPeerAuthorization>;
    // What a prepared fresh authorisation is handed out as: an expected of the bare pointer (which
    // converts from nullptr) cannot be awaited in a QCoro task on g++ 12.
    struct PreparedAuthorization {
        Authorization authorization;
    };
    using RemoteStreamCallback = std::function<void(std::shared_ptr<webrtc::MediaStream> stream)>;
    using FileChannelListener = std::function<void(std::shared_ptr<webrtc::DataChannel> channel, bool isolated)>;
    // Delivers a resolved key by another route (the GameStream session); true when it did.
    using KeyDeliveryHook = std::function<bool(int scanCode, int vkCode, bool pressed)>;
    using CursorListener = std::function<void(const CursorData& cursor)>;
    using DisplayModesListener =
        std::function<void(const QList<HostDisplayMode>& modes, const std::optional<QSize>& current)>;

    RemoteSessionNotifier(RemoteSessionServices services, QString hostId, QObject* parent = nullptr);
    // Disposes.
    ~RemoteSessionNotifier() override;

    const SessionState& state() const { return state_; }
    // The host id of the peer binding.
    QString hostId() const;

    // Starts (or joins) a session set-up, bound to the pair the signaling client last accepted for
    // the host; completes when the offers waiting for the session are handled. Does nothing after
    // dispose.
    QCoro::Task<> connect();
    // Why the latest session set-up failed; none when it succeeded or still runs. Its state says
    // so only on the next turn of the loop.
    const std::optional<QString>& lastConnectFailure() const { return connectFailure_; }
    // Ends the session; joins a disconnect in flight.
    QCoro::Task<> disconnect();
    // Sends the session's end to the host, as a disconnect does, and nothing more.
    void endSessionAsTheApplicationEnds();
    // Final teardown; no further work starts.
    void dispose();

    // Where reconnect attempts go; the platform is kept only when it is not blank.
    void setReconnectInfo(QString hostId, std::optional<QString> pin, std::optional<QString> hostPlatform = {});
    void markGameStreamSignalingRecoveryFailed();
    // Starts a new recovery after "Reconnection failed — tap to try again".
    void retryReconnect();

    // Prepares the session for a fresh WebRTC exchange that the connection manager asks a host for.
    QCoro::Task<std::expected<PreparedAuthorization, QString>> prepareFreshWebRtcAuthorization();
    bool bindFreshWebRtcAuthorizationHost(const Authorization& authorization, const QString& hostId);
    bool completeFreshWebRtcAuthorization(const Authorization& authorization, const QString& hostId,
                                          const QString& sessionId);
    QCoro::Task<> cancelFreshWebRtcAuthorization(Authorization authorization);
    bool ownsFreshPeerAuthorization(const Authorization& authorization) const;

    // The clipboard companion beside a GameStream session (remote_session_companion.cpp): adopts
    // the session's authenticated pair and asks the host for the companion; false when the pair
    // was refused. Its failures never reach the GameStream session.
    bool startCompanionForAcceptedGameStream(const QString& hostId, const QString& sessionId);
    bool adoptFreshGameStreamSession(const QString& hostId, const QString& sessionId);
    void startCompanionTransport();
    QCoro::Task<> stopCompanionTransport();
    const std::shared_ptr<webrtc::DataChannel>& companionChannel() const { return companionChannel_; }
    int companionAttempts() const { return companion_.attempts; }

    // Asks the host for the isolated file transport (remote_session_file_request.cpp); its channel
    // reaches the file-channel listener once the host's offer is answered.
    std::expected<void, QString> startFileTransport();

    // Switches the host's WebRTC audio on or off.
    void setRemoteAudioEnabled(bool enabled);
    // Restarts the playback of every remote audio track.
    void refreshAudioOutput();

    // The remote screen's hooks: the transport reset releases input and detaches the renderer
    // before the transport goes; the remote stream is attached to the renderer.
    void setTransportResetCallback(std::function<void()> callback) { transportReset_ = std::move(callback); }
    void setRemoteStreamCallback(RemoteStreamCallback callback) { remoteStreamCallback_ = std::move(callback); }
    // The file transfer's hook for each file channel, isolated or on the main connection.
    void setFileChannelListener(FileChannelListener listener) { fileChannelListener_ = std::move(listener); }

    // Input towards the host (remote_session_input.cpp). Positions are local view pixels.
    void sendMouseEvent(const RemotePointerEvent& event);
    void sendMouseMove(double x, double y);
    void sendMouseDelta(double dx, double dy);
    void sendMouseButton(int button, bool pressed, std::optional<QPointF> viewPosition = std::nullopt);
    void sendMouseScroll(double dx, double dy);
    void sendKeyboardEvent(const RemoteKeyboardEvent& event, const KeyDeliveryHook& deliver = {});
    void sendRawKeyEvent(bool pressed, int scanCode, int vkCode);
    void sendTextInput(const QString& text);
    void sendGamepadEvent(const GamepadEvent& event);
    // The video view's size on screen, after every layout.
    void setLocalViewSize(QSizeF size) { localViewSize_ = size; }
    QSizeF remoteFrameSize() const { return remoteFrameSize_; }

    // The host's cursor (remote_session_cursor.cpp).
    const std::optional<CursorData>& cursor() const { return cursor_; }
    void setCursorListener(CursorListener listener) { cursorListener_ = std::move(listener); }
    bool cursorAppliesToSelectedMonitor(const CursorData& cursor) const;
    std::optional<RemoteCursorPlacement> remoteCursorPlacement(const CursorData& cursor) const;
    double getCursorScale() const;

    // Host control and display modes (remote_session_host_control.cpp).
    QCoro::Task<HostControlCommandResult> sendCtrlAltDel();
    QCoro::Task<HostControlCommandResult> sendRestart();
    // False until the host advertises support, and while a host action is open.
    bool hostControlCapable() const { return hostControlCapable_; }
    void requestDisplayModes();
    void setHostDisplayResolution(int width, int height);
    const QList<HostDisplayMode>& hostDisplayModes() const { return hostDisplayModes_; }
    const std::optional<QSize>& currentHostDisplaySize() const { return currentHostDisplaySize_; }
    void setDisplayModesListener(DisplayModesListener listener) { displayModesListener_ = std::move(listener); }
    // A manual quality change; true once the host confirmed it. False at once while closing.
    QCoro::Task<bool> sendQualitySettings(int width, int height, std::int64_t bitrate, std::int64_t fps);
    // Stops the statistics-driven quality steps; called before every manual change.
    void setAdaptiveQuality();

    // The host's monitors.
    void selectMonitor(int output) { monitors_.selectMonitor(output); }
    void requestMonitorInfo() { monitors_.requestMonitorInfo(); }
    void setMonitorInfoListener(RemoteMonitorSelection::MonitorInfoListener listener) {
        monitors_.setMonitorInfoListener(std::move(listener));
    }
    int monitorCount() const { return monitors_.monitorCount(); }
    int selectedMonitorIndex() const { return monitors_.selectedMonitorIndex(); }
    int selectedCaptureOutput() const { return monitors_.selectedCaptureOutput(); }

    const WebRtcQualityController& quality() const { return *quality_; }
    WebRtcQualityController& quality() { return *quality_; }
    const std::shared_ptr<webrtc::MediaStream>& remoteStream() const { return remoteStream_; }
    const std::shared_ptr<webrtc::DataChannel>& inputChannel() const { return inputChannel_; }
    const std::shared_ptr<webrtc::DataChannel>& realtimeChannel() const { return realtimeChannel_; }
    const std::shared_ptr<webrtc::DataChannel>& fileChannel() const { return fileChannel_; }
    bool reconnectInProgress() const { return reconnecting_; }
    std::int64_t generation() const { return lifecycle_.generation(); }

Q_SIGNALS:
    void stateChanged(const lumaris::app::SessionState& state);
    void hostControlCapabilityChanged(bool capable);

private:
    using Lifetime = std::weak_ptr<void>;
    using PeerHandle = std::shared_ptr<webrtc::PeerConnection>;
    using ChannelHandle = std::shared_ptr<webrtc::DataChannel>;

    // One answered side connection (the isolated file transport).
    struct SideTransport {
        PeerHandle peer;
        ChannelHandle channel;
        bool remoteDescriptionApplied = false;
        PendingIceCandidates candidates;
        IceMediaMids mediaMids;
        bool active = false;
    };

    // The clipboard companion's transport; its channel is `companionChannel_`.
    struct CompanionTransport {
        int attempts = 0;
        bool requestPending = false;
        std::unique_ptr<ClockTimer> retryTimer;
        std::unique_ptr<ClockTimer> offerTimer;
        PeerHandle peer;
        bool remoteDescriptionApplied = false;
        PendingIceCandidates candidates;
        IceMediaMids mediaMids;
    };

    // lifecycle (remote_session_notifier.cpp)
    bool sessionWorkBlocked() const;
    bool isCurrent(const Lifetime& lifetime, std::int64_t generation) const;
    bool isCurrentPeer(std::int64_t generation, const webrtc::PeerConnection* peer) const;
    void publishLater(std::function<void(SessionState& state)> apply);
    void updateState(const SessionStateChange& change);
    // Publishes a statistics sample alone, under the same rules as a state change.
    void updateStats(SessionStats stats);
    QCoro::Task<> runConnect(std::int64_t generation, std::shared_ptr<AsyncEvent> flight);
    QCoro::Task<> connectGeneration(std::int64_t generation);
    QCoro::Task<> runDisconnect(std::shared_ptr<AsyncEvent> flight);
    QCoro::Task<> disconnectSession();
    void onSignalingConnectionChanged(bool connected);
    void subscribeToSignaling(std::int64_t generation);
    void resetSignalingQueue();
    std::optional<QString> boundHostId() const;
    std::optional<QString> boundSessionId() const;
    // The clean-up, abandoned after `limit` (logged with `timeoutWarning`); true when it completed.
    QCoro::Task<bool> cleanupWithin(std::chrono::milliseconds limit, QStringView timeoutWarning,
                                    QStringView errorPrefix = u"Connection cleanup error: ");

    // clean-up (remote_session_cleanup.cpp)
    QCoro::Task<> cleanupConnection();
    QCoro::Task<> cleanupConnectionOnce();
    void stopTransportPolling();
    QCoro::Task<> closeAndDisposePeer(PeerHandle peer, QString label);

    // signaling (remote_session_signaling.cpp)
    void enqueueSignalingMessage(const SignalingMessage& message, std::int64_t generation);
    QCoro::Task<> runQueuedMessage(std::shared_ptr<AsyncEvent> previous, std::shared_ptr<AsyncEvent> done,
                                   SignalingMessage message, std::int64_t generation);
    QCoro::Task<> handleSignalingMessage(SignalingMessage message, std::int64_t generation);
    void handleConnectionResponse(const QJsonObject& payload, std::int64_t generation);
    QCoro::Task<> handleSdpOfferMessage(const QJsonObject& payload, std::int64_t generation);
    void handleIceCandidateMessage(const QJsonObject& payload, std::int64_t generation);
    void handlePeerDisconnected(const QJsonObject& payload, std::int64_t generation);
    void handleSessionRouteReady(const QJsonObject& payload, std::int64_t generation);
    void handleSessionUnavailable(const QJsonObject& payload, std::int64_t generation);
    void handleSignalingError(const QJsonObject& payload);

    // answer and ICE (remote_session_answer.cpp)
    QCoro::Task<> handleOffer(QString sdp, QString senderId, QString sessionId, std::int64_t generation);
    void handleIceCandidate(RemoteIceCandidate candidate, std::int64_t generation);
    void flushBufferedCandidates(const PeerHandle& peer, std::int64_t generation);
    bool addCandidateSafely(webrtc::PeerConnection& peer, const RemoteIceCandidate& candidate,
                            const IceMediaMids& mediaMids, const QString& label);

    // the main peer connection (remote_session_peer.cpp)
    std::expected<void, QString> createPeerConnection(std::int64_t generation);
    void wirePeerCallbacks(const PeerHandle& peer, std::int64_t generation);
    void onConnectionState(std::int64_t generation, const webrtc::PeerConnection* peer,
                           webrtc::PeerConnectionState state);
    void onIceConnectionState(std::int64_t generation, const webrtc::PeerConnection* peer,
                              webrtc::IceConnectionState state);
    void onLocalIceCandidate(std::int64_t generation, const webrtc::IceCandidate& candidate);
    void onDataChannel(std::int64_t generation, const webrtc::PeerConnection* peer, ChannelHandle channel);
    void onTrack(std::int64_t generation, const PeerHandle& peer, const webrtc::TrackEvent& event);
    void onStreamAdded(std::shared_ptr<webrtc::MediaStream> stream);
    void tryQualityRestore(const ChannelHandle& channel);
    void onDataChannelLost(std::int64_t generation, const webrtc::PeerConnection* peer, const QString& reason);
    void watchClosedInputChannel(std::int64_t generation, const webrtc::PeerConnection* peer);
    void attachRemoteVideoTrack(const webrtc::TrackEvent& event, std::int64_t generation, const PeerHandle& peer);
    void assignFileChannel(ChannelHandle channel, bool isolated);
    void replaceRealtimeSender(const ChannelHandle& channel);

    // input (remote_session_input.cpp)
    void sendInputEvent(const InputMessage& message);
    void deliverKey(const RemoteKeyEvent& key, std::uint64_t keyCode, const RemoteKeyModifiers& modifiers,
                    const KeyDeliveryHook& deliver);

    // host messages (remote_session_host_messages.cpp, remote_session_cursor.cpp)
    // Reads the host's messages on `channel` while `current` holds.
    void readHostMessages(const webrtc::DataChannel* channel, std::function<bool()> current);
    void handleInputChannelMessage(const webrtc::DataChannelMessage& message);
    void dispatchHostMessage(const QString& type, const QJsonObject& message);
    void handleHostStats(const QJsonObject& message);
    // Logs a refused host message through the refusal log; `line` defaults to `kind`.
    void refuse(const QString& kind, const QString& line = {});
    // Logs what an accepted host message did through the same log, so that a host repeating it
    // cannot flood the log either.
    void record(const QString& kind, const QString& line, QtMsgType level = QtInfoMsg);
    void handleCursorMessage(const QJsonObject& message);
    void handleHostControlCapability(const QJsonObject& message);
    void handleHostControlResult(const QJsonObject& message);
    void handleDisplayModesMessage(const QJsonObject& message);

    // host control (remote_session_host_control.cpp)
    struct PendingHostControlRequest {
        QString command;
        std::shared_ptr<AsyncEvent> completed = std::make_shared<AsyncEvent>();
        std::optional<bool> ok;
    };
    QCoro::Task<HostControlCommandResult> sendHostControlCommand(QString command, QString label);
    void setHostControlCapable(bool capable);
    bool finishHostControlRequest(const QString& requestId, std::optional<bool> ok);
    // What the host told the retired transport: its pending confirmations end unknown, and its
    // host-control offer, cursor and display modes are forgotten, so that the next host starts afresh.
    void forgetHostMessageState();
    // The open channel for host control and monitor control: the companion's beside GameStream.
    ChannelHandle openInputChannel() const;
    ChannelHandle monitorControlChannel() const;

    // Applies the host's offer on a side transport's peer, then answers it under `connectionId`;
    // `offerApplied` runs once the offer is in place. True once answered, false when `current`
    // turned false after a wait; the failure's text otherwise (remote_session_side_answer.cpp).
    QCoro::Task<std::expected<bool, QString>> answerSideOffer(PeerHandle peer, QString sdp, QString senderId,
                                                              QString sessionId, QString connectionId,
                                                              std::function<bool()> current,
                                                              std::function<void()> offerApplied);

    // the isolated file transport (remote_session_file_transport.cpp)
    QCoro::Task<> handleFileOffer(QString sdp, QString senderId, QString sessionId, std::int64_t generation);
    void handleFileIceCandidate(RemoteIceCandidate candidate, std::int64_t generation);
    void wireFilePeerCallbacks(const PeerHandle& peer, std::int64_t generation, const QString& senderId,
                               const QString& sessionId);

    // the clipboard companion (remote_session_companion.cpp, remote_session_companion_answer.cpp)
    bool companionChannelOpen() const;
    // Begins the first generation and subscribes to signaling when no session ever did.
    void ensureSideTransportSignaling();
    void scheduleCompanionRetry(bool immediate = false);
    void armCompanionOfferTimeout(std::int64_t generation, QString sessionId);
    QCoro::Task<> retireDataCompanionForRetry(std::int64_t generation,
                                              const webrtc::PeerConnection* expectedPeer = nullptr);
    void resetCompanionAttemptsForFreshSession();
    void forgetCompanionNegotiation();
    std::pair<ChannelHandle, PeerHandle> detachCompanionForCleanup();
    void closeCompanionChannel(const ChannelHandle& channel);
    QCoro::Task<> handleDataOffer(QString sdp, QString senderId, QString sessionId, std::int64_t generation);
    void wireCompanionPeerCallbacks(const PeerHandle& peer, std::int64_t generation, const QString& senderId,
                                    const QString& sessionId);
    void handleDataIceCandidate(RemoteIceCandidate candidate, std::int64_t generation);
    void assignClipboardChannel(ChannelHandle channel, std::int64_t generation);
    void onCompanionChannelOpen();
    // Clipboard synchronisation while the companion is in use.
    void watchCompanionClipboardSetting();
    void stopCompanionClipboardSync();

    // the isolated file transport's request through a legacy channel (remote_session_file_request.cpp)
    QCoro::Task<> requestIsolatedFilePeer(ChannelHandle legacy);

    // readiness and reconnect (remote_session_readiness.cpp, remote_session_reconnect.cpp)
    void observeTransportConnected(std::int64_t generation, const webrtc::PeerConnection* peer, const QString& source);
    void observeTransportDisconnected(std::int64_t generation, bool terminal);
    void onFirstFrameTimeout(std::int64_t generation, const webrtc::PeerConnection* peer);
    void publishMediaReady(std::int64_t generation, const webrtc::PeerConnection* peer, const QString& source);
    void watchFirstDecodedFrame(std::shared_ptr<webrtc::MediaStreamTrack> track, std::int64_t generation,
                                const webrtc::PeerConnection* peer);
    void onConnectionDropped(std::int64_t generation);
    void scheduleReconnectAttempt(std::int64_t generation, std::chrono::milliseconds delay);
    QCoro::Task<> attemptReconnect(std::int64_t generation);
    QCoro::Task<> runReconnectAttempt(std::int64_t generation);
    QCoro::Task<> reconnectExchange(std::int64_t generation);
    void finishReconnect();
    void retireFreshPeerAuthorization();

    // clipboard (remote_session_clipboard_channel.cpp): synchronisation runs against the reliable
    // input channel when it is open, else against the clipboard companion's.
    void startClipboardSync();
    ChannelHandle clipboardTransport() const;

    // statistics (remote_session_stats.cpp)
    void startStatsCollection();
    void onStatsTick();
    QCoro::Task<> pollStats(std::int64_t generation, PeerHandle peer);
    void consumeWebRtcStats(const webrtc::StatsReport& report, std::int64_t generation,
                            const webrtc::PeerConnection* peer);
    void sendKeepalive();
    void startMemoryDiagnostics();
    void logMemory();

    RemoteSessionServices services_;
    Clock& clock_;
    const QString hostId_;
    // What the host sends, refused or accepted: logged a few times a minute of each kind, then
    // counted.
    PeerRefusalLog refusals_;
    // Coroutines hold a weak reference and stop, untouched, once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    SessionState state_;
    SessionLifecycleGate lifecycle_;
    AsyncQuiescenceTracker tracker_;
    AsyncSingleFlightGate statsGate_;
    bool disposed_ = false;
    bool closing_ = false;
    std::shared_ptr<AsyncEvent> connectFlight_;
    std::optional<QString> connectFailure_;
    std::shared_ptr<AsyncEvent> disconnectFlight_;
    Authorization pendingAuthorization_;

    SessionPeerBinding binding_;
    std::optional<QString> reconnectHostId_;
    std::optional<QString> reconnectPin_;
    std::optional<QString> hostPlatform_;

    QMetaObject::Connection signalingMessages_;
    QMetaObject::Connection signalingConnection_;
    std::shared_ptr<AsyncEvent> signalingTail_;

    PeerHandle peer_;
    std::shared_ptr<webrtc::MediaStream> remoteStream_;
    ChannelHandle inputChannel_;
    ChannelHandle realtimeChannel_;
    ChannelHandle fileChannel_;
    // The clipboard companion's channel beside a GameStream session, and whether it is wanted.
    ChannelHandle companionChannel_;
    bool companionMode_ = false;
    CompanionTransport companion_;
    // The isolated file transport was asked for in this session.
    bool filePeerRequested_ = false;
    std::unique_ptr<LatestAsyncValueSender<std::string>> realtimeSender_;
    // The input channel whose quality was restored; once per channel.
    const webrtc::DataChannel* qualityRestoredFor_ = nullptr;
    bool remoteDescriptionApplied_ = false;
    PendingIceCandidates candidates_;
    IceMediaMids mediaMids_;
    SideTransport file_;

    WebRtcMediaReadinessGate readiness_;
    std::unique_ptr<ClockTimer> firstFrameTimer_;
    std::unique_ptr<FirstDecodedFrameWatch> firstFrameWatch_;
    GenerationNativePollRegistry polls_;
    std::unique_ptr<ClockTimer> statsTimer_;
    std::unique_ptr<ClockTimer> keepaliveTimer_;
    WebRtcLossMeter lossMeter_;
    std::unique_ptr<WebRtcQualityController> quality_;

    WebRtcReconnectAttemptBudget budget_;
    std::unique_ptr<ClockTimer> reconnectTimer_;
    std::unique_ptr<ClockTimer> closedInputTimer_;
    bool reconnecting_ = false;
    std::shared_ptr<AsyncEvent> attemptFlight_;
    std::shared_ptr<AsyncEvent> attemptInvalidated_;

    RemoteAudioRouteState audio_;
    std::unique_ptr<ClockTimer> audioRefreshTimer_;
    std::unique_ptr<ClockTimer> memoryTimer_;
    std::optional<qint64> residentMiB_;

    QSizeF localViewSize_;
    QSizeF remoteFrameSize_;
    int pressedButtons_ = 0;
    QPoint lastSentPosition_{-1, -1};
    RemoteImeTapState imeTap_;
    // Right Alt was sent pressed as itself and not yet released.
    bool rightAltHeld_ = false;

    std::optional<CursorData> cursor_;
    CursorListener cursorListener_;
    QList<HostDisplayMode> hostDisplayModes_;
    std::optional<QSize> currentHostDisplaySize_;
    DisplayModesListener displayModesListener_;
    QHash<QString, std::shared_ptr<PendingHostControlRequest>> hostControlRequests_;
    bool hostActionPending_ = false;
    bool hostControlCapable_ = false;
    RemoteMonitorSelection monitors_;
    RemoteSessionClipboard clipboard_;

    std::function<void()> transportReset_;
    RemoteStreamCallback remoteStreamCallback_;
    FileChannelListener fileChannelListener_;
};

}  // namespace lumaris::app
