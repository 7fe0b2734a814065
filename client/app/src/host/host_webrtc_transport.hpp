#pragma once

#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "core/async_event.hpp"
#include "core/clock.hpp"
#include "core/remote_input_key_ledger.hpp"
#include "core/webrtc_quality_request.hpp"
#include "core/webrtc_quality_session_gate.hpp"
#include "core/webrtc_session_watchdog.hpp"
#include "host/host_capture_health.hpp"
#include "host/host_capture_wait.hpp"
#include "host/host_input_handler.hpp"
#include "host/host_input_queue.hpp"
#include "host/host_lifecycle.hpp"
#include "host/host_monitor_selection.hpp"
#include "host/host_remote_ice_candidate.hpp"
#include "host/host_screen_capture_failure.hpp"
#include "host/host_screen_sources.hpp"
#include "host/host_serial_queue.hpp"
#include "host/host_viewer_media.hpp"
#include "host/host_viewer_records.hpp"
#include "host/host_webrtc_cleanups.hpp"
#include "host/host_webrtc_configuration.hpp"
#include "host/native_bridge.hpp"
#include "peer_connection_factory.hpp"
#include "signaling/signaling_service.hpp"

namespace lumaris::app {

class HostViewerService;

// What host mode does with the traffic of a viewer's channels; each may be left empty.
struct HostWebRtcChannelHandlers {
    // The channel the file service works on from now on, with its owner: the main connection's
    // "file" or the file companion's "file-bulk"; null once its owner is gone.
    std::function<void(std::shared_ptr<webrtc::DataChannel> channel, const QString& viewerId)> fileChannel;
    // A text of the clipboard companion, with its channel for replies.
    std::function<void(const QString& text, webrtc::DataChannel& channel)> clipboard;
    // A "clipboard" message of the input channels.
    std::function<void(const QJsonObject& message)> clipboardMessage;
    // Clipboard synchronisation starts on a channel (non-null) or stops (null).
    std::function<void(webrtc::DataChannel* channel)> clipboardChannel;
    // Active uploads and downloads of the file owner end (its transport is going).
    std::function<QCoro::Task<>()> abortFileTransfers;
    // GameStream control requests are relayed elsewhere.
    std::function<QCoro::Task<>(QJsonObject payload, std::int64_t generation)> gameStreamControl;
};

struct HostWebRtcTransportParts {
    webrtc::PeerConnectionFactory& peers;
    SignalingService& signaling;
    HostCaptureCircuit& captureCircuit;
    NativeBridge& native;
    Clock& clock;
    // Where what the viewers' messages lead to is logged.
    HostViewerRecords& records;
    HostWebRtcChannelHandlers handlers = {};
    // Every connection's configuration: public STUN, unless a test meets its viewer on loopback.
    std::function<webrtc::PeerConnectionConfiguration()> peerConfiguration = hostPeerConfiguration;
    // How a connection is closed; tests make it hang.
    std::function<QFuture<void>(webrtc::PeerConnection& peer)> closePeer = [](webrtc::PeerConnection& peer) {
        return peer.close();
    };
    // How new encoding parameters reach the video sender: true when it took them. Tests make it hang.
    std::function<QFuture<bool>(webrtc::RtpSender& sender, const webrtc::RtpParameters& parameters)>
        setSenderParameters = [](webrtc::RtpSender& sender, const webrtc::RtpParameters& parameters) {
            return QtFuture::makeReadyFuture(sender.setParameters(parameters).has_value());
        };
};

// The host's WebRTC side of one viewer at a time: the main connection that carries the captured
// screen with the input and file channels, the clipboard and file companions of a GameStream
// viewer, the session watchdog, and a bounded tear-down. Every continuation re-checks the
// lifecycle generation, the owner, its session and the connection it captured, so late callbacks
// of a superseded connection do nothing. UI thread; the parts must outlive it.
class HostWebRtcTransport final : public QObject, public HostViewerMedia, public HostMonitorSelection {
    Q_OBJECT

public:
    explicit HostWebRtcTransport(HostWebRtcTransportParts parts, QObject* parent = nullptr);
    ~HostWebRtcTransport() override;

    // The registry and the lifecycle, once they exist; before any message arrives.
    void attach(HostViewerService& registry, HostLifecycle& lifecycle,
                std::function<std::shared_ptr<AsyncEvent>()> hostingStopped);

    bool hasMainPeerConnection() const override { return peer_ != nullptr; }
    bool isPeerConnected() const override { return peerConnected_; }
    std::optional<QString> companionOwner(HostCompanionTransport transport) const override;
    bool cleanupBlocksCapture() const override { return cleanups_.blocksCapture(); }
    bool cleanupStalled() const override { return cleanups_.stalled(); }
    // The channel is one the clipboard may be synchronised on now.
    bool isClipboardChannel(const webrtc::DataChannel* channel) const {
        return channel && (channel == reliableInputChannel_.get() ||
                           channel == companion(HostCompanionTransport::Data).channel.get());
    }

    QCoro::Task<> ensureWebRtcStarted(QString viewerId, QString sessionId, std::int64_t generation) override;
    void armWebRtcStartupWatchdog(QString viewerId, QString sessionId, std::int64_t generation) override;
    void cancelSessionWatchdog() override { watchdog_.cancel(); }
    void adoptMonitor(int monitorIndex) override { selectedMonitorIndex_ = monitorIndex; }

    QCoro::Task<> applyMainAnswer(QJsonObject payload, std::int64_t generation) override;
    QCoro::Task<> addMainIceCandidate(QJsonObject payload, std::int64_t generation) override;
    QCoro::Task<> startCompanion(HostCompanionTransport transport, QString viewerId, std::int64_t generation) override;
    QCoro::Task<> applyCompanionAnswer(HostCompanionTransport transport, QJsonObject payload,
                                       std::int64_t generation) override;
    QCoro::Task<> addCompanionIceCandidate(HostCompanionTransport transport, QJsonObject payload,
                                           std::int64_t generation) override;
    QCoro::Task<> closeCompanion(HostCompanionTransport transport, QString viewerId) override;

    QCoro::Task<> webRtcViewerDisconnected(QString viewerId, bool refreshHostState) override;
    QCoro::Task<> detachedCleanups() override { return cleanups_.detached(); }

    QCoro::Task<> handleGameStreamControlRequest(QJsonObject payload, std::int64_t generation) override;

    // One text of the WebRTC viewer's input channels; replies go to the reliable one.
    void handleInputMessage(const QString& viewerId, const QString& text);
    QCoro::Task<std::expected<std::vector<webrtc::DesktopSource>, QString>> screenSources() override;
    int monitorIndexForViewer(const std::optional<QString>& viewerId) const override;
    std::optional<GameStreamDisplaySelection> gameStreamDisplaySelection(const QString& viewerId) const override;
    // Moves the viewer's capture (WebRTC) or its native display (GameStream) to the source; at
    // most one runs per viewer, a second is dropped.
    QCoro::Task<> applyMonitorSelection(std::optional<QString> viewerId, int index, webrtc::DesktopSource source,
                                        std::optional<QString> launchToken) override;
    // Answers only on the reliable input channel or the clipboard companion's channel.
    QCoro::Task<> handleMonitorControlMessage(QJsonObject message, webrtc::DataChannel* replies,
                                              std::optional<QString> viewerId) override;
    // Queues a "quality" message on the video sender; answered with a "quality_result" on `replies`.
    void queueWebRtcQualityRequest(QJsonObject message, std::weak_ptr<webrtc::DataChannel> replies);

    // Held keys of the viewer, released at its departure.
    RemoteInputKeyLedger& keyLedger() { return keyLedger_; }
    WebRtcQualitySessionGate& qualityGate() { return qualityGate_; }
    const std::optional<WebRtcSessionLease> watchdogLease() const { return watchdog_.lease(); }
    const std::shared_ptr<webrtc::MediaStream>& capturedStream() const { return capturedStream_; }
    std::optional<int> captureWidth() const { return captureWidth_; }
    std::optional<int> captureHeight() const { return captureHeight_; }
    int selectedMonitorIndex() const { return selectedMonitorIndex_; }
    const std::optional<WebRtcQualityRequest>& confirmedQualityRequest() const { return confirmedQualityRequest_; }
    webrtc::PeerConnection* peerConnection() const { return peer_.get(); }
    webrtc::PeerConnection* companionPeerConnection(HostCompanionTransport transport) const {
        return companion(transport).peer.get();
    }
    // Candidates of the main connection (none given) or of a companion, held until its answer.
    const QList<QJsonObject>& pendingCandidates(std::optional<HostCompanionTransport> transport = std::nullopt) const {
        return (transport ? companion(*transport).candidates : mainCandidates_).pending().payloads();
    }

private:
    struct StartFlight {
        QString viewerId;
        QString sessionId;
        AsyncEvent done;
        std::exception_ptr error;
    };
    struct Startup {
        QString viewerId;
        QString sessionId;
        WebRtcSessionToken token;
    };
    struct Companion {
        std::shared_ptr<webrtc::PeerConnection> peer;
        // The clipboard channel; the file companion's is `fileChannel_`.
        std::shared_ptr<webrtc::DataChannel> channel;
        HostRemoteCandidates candidates;
    };

    HostInputRoutes inputRoutes();
    // The reliable input channel or the clipboard companion's, when that is where replies go.
    std::weak_ptr<webrtc::DataChannel> replyChannel(const webrtc::DataChannel* replies) const;
    QCoro::Task<> answerMonitorControl(QJsonObject message, std::weak_ptr<webrtc::DataChannel> replies,
                                       std::optional<QString> viewerId);
    // The captured display's size as the one mode the host reports, as its GameStream side does;
    // no mode while the capture's size is unknown.
    void answerDisplayModes(std::weak_ptr<webrtc::DataChannel> replies) const;

    // epochs
    bool isCurrent(std::int64_t generation) const;
    bool ownsSession(const QString& viewerId, const QString& sessionId, std::int64_t generation) const;
    bool ownsPeer(const QString& viewerId, const QString& sessionId, std::int64_t generation,
                  const webrtc::PeerConnection* peer) const;
    std::optional<QString> sessionOf(const QString& viewerId) const;
    WebRtcSessionIdentity identity(const QString& viewerId, const QString& sessionId, std::int64_t generation) const;
    WebRtcSessionWatchdog::ExpiryHandler expiryHandler();

    // start
    static QCoro::Task<> runStart(HostWebRtcTransport* self, std::shared_ptr<StartFlight> flight,
                                  std::int64_t generation);
    QCoro::Task<> startOperation(QString viewerId, QString sessionId, std::int64_t generation);
    QCoro::Task<bool> stopIfCircuitBlocks(QString viewerId, QString sessionId, std::int64_t generation);
    QCoro::Task<> retireStart(QString viewerId, QString sessionId, QString reason);
    void createPeerConnection(const QString& viewerId, std::int64_t generation);
    bool channelIsStale(const std::shared_ptr<webrtc::PeerConnection>& peer,
                        const std::shared_ptr<webrtc::DataChannel>& channel, const QString& viewerId,
                        const QString& sessionId, std::int64_t generation);
    void watchMainConnection(const std::shared_ptr<webrtc::PeerConnection>& peer, const QString& viewerId,
                             const QString& sessionId, std::int64_t generation);
    void watchReliableChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const QString& viewerId,
                              const QString& sessionId, std::int64_t generation);
    void sendCapabilities(const QString& viewerId, const QString& sessionId, std::int64_t generation);
    void watchInputChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const QString& viewerId,
                           const QString& sessionId, std::int64_t generation);
    void onPeerState(webrtc::PeerConnectionState state, const QString& viewerId, const QString& sessionId,
                     std::int64_t generation);
    QCoro::Task<> createOffer(QString viewerId, std::int64_t generation);
    void retireExactWebRtcSession(std::int64_t generation, WebRtcSessionToken owner, QString reason, QString sessionId,
                                  QString viewerId, bool retireConnected, bool startupIdentity);
    QCoro::Task<> performRetirement(std::int64_t generation, WebRtcSessionToken owner, QString reason,
                                    QString sessionId, QString viewerId, bool retireConnected, bool startupIdentity);

    // capture
    QCoro::Task<> setupScreenCapture(QString viewerId, QString sessionId, std::int64_t generation);
    QCoro::Task<HostCaptureResult<HostCapturedStream>> captureSelectedScreen(QString viewerId, QString sessionId,
                                                                             std::int64_t generation,
                                                                             QString& sourceName, QString& sourceId);
    template <typename T>
    QCoro::Task<HostCaptureResult<T>> awaitCaptureOperation(QCoro::Task<HostCaptureResult<T>> operation,
                                                            QString viewerId, QString sessionId,
                                                            std::int64_t generation,
                                                            std::function<void(T)> disposeLate);
    void rememberCaptureDimensions(const webrtc::MediaStreamTrack& track);
    QCoro::Task<std::expected<void, QString>> rebindScreenCapture(QString viewerId, webrtc::DesktopSource source);
    QCoro::Task<> performRebind(QString viewerId, webrtc::DesktopSource source, std::int64_t gateGeneration,
                                std::optional<QString> sessionId, std::shared_ptr<std::expected<void, QString>> result);
    QCoro::Task<std::expected<void, QString>> replaceScreenCapture(QString viewerId, webrtc::DesktopSource source,
                                                                   std::int64_t frameRate);
    // Captures the current display anew at `frameRate` unless it already is; the error says why not.
    QCoro::Task<std::expected<void, QString>> captureAtFrameRate(QString viewerId, std::int64_t frameRate);
    // Bounded by `limit`; none when the sender did not answer in time.
    QCoro::Task<std::optional<bool>> setSenderParameters(std::shared_ptr<webrtc::RtpSender> sender,
                                                         webrtc::RtpParameters parameters,
                                                         std::chrono::milliseconds limit);

    // quality
    struct QualityTicket {
        QJsonObject message;
        std::weak_ptr<webrtc::DataChannel> replies;
        std::chrono::steady_clock::time_point received;
        std::int64_t gateGeneration = 0;
        std::optional<QString> sessionId;
        std::optional<QString> viewerId;
    };
    QCoro::Task<> runQualityRequest(QualityTicket ticket);
    QCoro::Task<> applyWebRtcQuality(QualityTicket ticket);
    QCoro::Task<> applyQualityRequest(QualityTicket ticket);
    void replyQuality(const QualityTicket& ticket, bool ok, const QString& reason,
                      std::optional<double> scale = std::nullopt);

    // companions
    Companion& companion(HostCompanionTransport transport) { return companions_[static_cast<int>(transport)]; }
    const Companion& companion(HostCompanionTransport transport) const {
        return companions_[static_cast<int>(transport)];
    }
    std::optional<QString>& ownerField(HostCompanionTransport transport) {
        return transport == HostCompanionTransport::File ? fileOwner_ : dataOwner_;
    }
    // The file companion's channel is the one the file service works on.
    std::shared_ptr<webrtc::DataChannel>& channelField(HostCompanionTransport transport) {
        return transport == HostCompanionTransport::File ? fileChannel_ : companion(transport).channel;
    }
    // Where the transport keeps a companion's channel; the file service follows the file channel.
    void assignChannel(HostCompanionTransport transport, std::shared_ptr<webrtc::DataChannel> channel);
    bool companionIsCurrent(HostCompanionTransport transport, const QString& viewerId, const QString& sessionId,
                            std::int64_t generation) const;
    QCoro::Task<> startCompanionTransport(HostCompanionTransport transport, QString viewerId, QString sessionId,
                                          std::int64_t generation);
    void watchCompanion(HostCompanionTransport transport, const std::shared_ptr<webrtc::PeerConnection>& peer,
                        const std::shared_ptr<webrtc::DataChannel>& channel, const QString& viewerId,
                        const QString& sessionId, std::int64_t generation);
    static std::expected<void, QString> applyCandidate(webrtc::PeerConnection& peer,
                                                       const NormalizedIceCandidate& candidate);

    // tear-down
    QCoro::Task<> performWebRtcViewerDisconnected(QString viewerId, bool refreshHostState);
    QCoro::Task<> closeAndDisposePeerConnection(std::shared_ptr<webrtc::PeerConnection> peer, QString label);
    QCoro::Task<> closePeerTransport(std::shared_ptr<webrtc::DataChannel> channel, QString label,
                                     std::shared_ptr<webrtc::PeerConnection> peer);
    QCoro::Task<> cleanupGroup(std::shared_ptr<webrtc::MediaStream> stream,
                               std::array<std::shared_ptr<webrtc::PeerConnection>, 2> companions,
                               std::vector<std::shared_ptr<webrtc::DataChannel>> channels, bool ownedFiles,
                               std::shared_ptr<webrtc::PeerConnection> peer);
    void cleanupStalledWithoutViewers();
    void stallEnded();

    webrtc::PeerConnectionFactory& peers_;
    SignalingService& signaling_;
    HostCaptureCircuit& captureCircuit_;
    NativeBridge& native_;
    Clock& clock_;
    HostWebRtcChannelHandlers handlers_;
    std::function<webrtc::PeerConnectionConfiguration()> peerConfiguration_;
    std::function<QFuture<void>(webrtc::PeerConnection&)> closePeer_;
    HostViewerService* registry_ = nullptr;
    HostLifecycle* lifecycle_ = nullptr;
    std::function<std::shared_ptr<AsyncEvent>()> hostingStopped_;

    WebRtcSessionWatchdog watchdog_;
    WebRtcQualitySessionGate qualityGate_;
    RemoteInputKeyLedger keyLedger_;
    HostWebRtcCleanups cleanups_;

    std::shared_ptr<webrtc::PeerConnection> peer_;
    // Names `peer_` as the owner of watchdog leases.
    std::optional<WebRtcSessionToken> peerToken_;
    bool peerConnected_ = false;
    bool answerApplied_ = false;
    HostRemoteCandidates mainCandidates_;
    std::shared_ptr<webrtc::DataChannel> reliableInputChannel_;
    std::shared_ptr<webrtc::DataChannel> realtimeInputChannel_;
    bool capabilitiesSent_ = false;
    std::shared_ptr<webrtc::DataChannel> fileChannel_;
    std::optional<QString> fileOwner_;
    std::optional<QString> dataOwner_;
    std::array<Companion, 2> companions_;

    std::shared_ptr<StartFlight> startFlight_;
    std::optional<Startup> startup_;

    // The lifecycle of the latest clean-up: a stall that ends in another one refreshes nothing.
    std::int64_t cleanupGeneration_ = 0;
    std::shared_ptr<webrtc::MediaStream> capturedStream_;
    // The display `capturedStream_` shows and its frame rate (0: unknown).
    std::optional<webrtc::DesktopSource> capturedSource_;
    std::int64_t captureFrameRate_ = kStartingCaptureFrameRate;
    int selectedMonitorIndex_ = 0;
    std::optional<int> captureWidth_;
    std::optional<int> captureHeight_;
    std::optional<WebRtcQualityRequest> confirmedQualityRequest_;
    // Quality changes and monitor rebinds, one at a time.
    HostSerialQueue videoSenderOperations_;
    std::function<QFuture<bool>(webrtc::RtpSender&, const webrtc::RtpParameters&)> setSenderParameters_;
    // The viewer of every running monitor selection, or "__webrtc__" for one without a viewer.
    std::set<QString> monitorSwitchesInFlight_;
    // Every injection, the releases of a departing viewer's keys among them, in order and off the
    // UI loop.
    HostInputQueue inputQueue_;
    HostViewerRecords& records_;
    HostInputHandler input_;
};

}  // namespace lumaris::app
