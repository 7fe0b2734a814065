#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/async_event.hpp"
#include "core/async_quiescence_tracker.hpp"
#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "gamestream/gamestream_capability.hpp"
#include "gamestream/gamestream_capability_epoch_cache.hpp"
#include "gamestream/gamestream_connect_request.hpp"
#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_launch_request.hpp"
#include "gamestream/gamestream_monitor_control.hpp"
#include "gamestream/gamestream_nvhttp_client.hpp"
#include "gamestream/gamestream_session_keys.hpp"
#include "gamestream/gamestream_session_media.hpp"
#include "gamestream/gamestream_video_telemetry.hpp"
#include "gamestream/gs_audio_packet_handler.hpp"
#include "gamestream/gs_session_state.hpp"
#include "gamestream/gs_video_frame.hpp"
#include "gamestream/server_info.hpp"

namespace lumaris::app {

// What every session of the application shares.
struct GameStreamSessionServices {
    Clock& clock;
    // How setup requests reach a host over signaling.
    GameStreamControlRelay relay;
    // The native parity-repair function is bound, so launches ask for parity.
    bool parityRepairAvailable = false;
    // Every start and disconnect, and what a disposed session still does (closing its resources,
    // cancelling its stream), is registered here, so that the owner of the sessions can wait for
    // all of it before it ends.
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
};

// The viewer's GameStream session with one host address: it holds the capability the signaling
// service handed over, reads the host's server information, chooses the codec, launches the
// stream and holds its keys, then hands the stream to its media parts. One connect and one
// disconnect run at a time; every start, disconnect and the disposal advance the session
// generation, and a step that finds the generation moved on (or the session disposed) changes
// nothing. Lives on the UI loop; it may be destroyed while its work is suspended.
class GameStreamSessionNotifier final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kTerminateAckLimit{150};
    static constexpr std::chrono::seconds kServerInfoLimit{5};
    static constexpr std::chrono::seconds kLaunchLimit{10};
    static constexpr std::chrono::seconds kCancelLimit{2};

    // `media` carries the stream once launched; `services.clock` must outlive the session.
    GameStreamSessionNotifier(QString hostAddress, GameStreamSessionServices services,
                              std::shared_ptr<GameStreamSessionMedia> media, QObject* parent = nullptr);
    // Disposes.
    ~GameStreamSessionNotifier() override;

    const GsSessionState& state() const { return state_; }
    const QString& hostAddress() const { return hostAddress_; }
    const QString& uniqueId() const { return capability_.uniqueId; }

    // Installs the capability of the endpoint record, only while disconnected or failed, and only
    // as a whole; it starts a new capability epoch.
    std::expected<void, GameStreamError> setAuthenticatedEndpoint(const GameStreamAuthenticatedEndpoint& endpoint);
    // The local decoder's codecs and its frame handler, only while disconnected or failed.
    std::expected<void, GameStreamError> configureVideoDecoder(GsVideoFrameHandler onFrame, GsVideoCodecSet codecs);
    // The program's native receiver that takes the next session's video in place of the receive
    // worker, only while disconnected or failed; configuring a video decoder forgets it.
    std::expected<void, GameStreamError> configureNativeVideoReceiver(
        std::shared_ptr<MethodChannelNativeVideoBackend> receiver);
    // The audio decoder that takes every decrypted audio packet, while disconnected, failed or
    // streaming; `clearAudioDecoder` forgets it only when it is that same handler.
    std::expected<void, GameStreamError> configureAudioDecoder(GsAudioPacketHandler handler);
    void clearAudioDecoder(const GsAudioPacketHandler& handler);
    const GsAudioPacketHandler& audioDecoder() const { return audioDecoder_; }

    // True once the session streams. A start in flight is joined; a session that streams already
    // answers at once. Never fails: a failed start leaves the state `error` with its text.
    QCoro::Task<bool> connect(GameStreamConnectRequest request);
    // Completes when the session is down; joins a disconnect in flight.
    QCoro::Task<> disconnect();
    // Final: later state updates are ignored.
    void dispose();

    // What the start settled on, for the media parts and quality control.
    const std::optional<GsVideoCodec>& selectedCodec() const { return selectedCodec_; }
    const GameStreamRatePlan& ratePlan() const { return ratePlan_; }
    const std::optional<int>& publicRouteBitrateCapKbps() const { return publicRouteBitrateCapKbps_; }
    const GameStreamQualityNegotiation& negotiatedQuality() const { return negotiatedQuality_; }
    const std::optional<GameStreamSessionKeys>& sessionKeys() const { return sessionKeys_; }
    // A test for the steps of the current session generation.
    GameStreamCurrency currency() const;

    // Input, key-frame requests and the control liveness listener go to the media parts; a
    // disposed session sends nothing.
    std::expected<bool, GameStreamError> sendInput(GsInputType type, const GsInputFields& fields);
    QCoro::Task<bool> releaseInput(GsHeldInput held);
    QCoro::Task<std::optional<GameStreamIdrDispatch>> requestIdr(QString reason);
    void setControlLivenessListener(std::function<void()> listener);
    // The input protocol level negotiated with the host for the running stream; nothing counts as
    // level 1.
    std::optional<qint64> inputCapabilityLevel() const;

    // What the video decoder reports, counted for the session's statistics while it streams.
    void reportVideoTelemetry(const GameStreamVideoTelemetry& telemetry);
    // Publishes the decoded picture's size (each 1..65535) when it changed.
    void reportDecodedDimensions(int width, int height);
    void reportFrameDecoded(std::int64_t frameIndex);
    void reportDecoderBackpressure();
    // Quality requests and display modes of the running stream go to the media parts; nothing
    // when nothing could be sent.
    QCoro::Task<std::optional<bool>> requestQualityChange(int bitrateKbps, int fps, int height);
    QCoro::Task<std::optional<bool>> requestDisplayModes();
    QCoro::Task<std::optional<bool>> setHostDisplayResolution(int width, int height);
    void setDisplayListeners(GsDisplayModesListener modes, GsDisplayChangeListener change);
    int targetBitrateKbps() const { return media_->qualityFigures().targetBitrateKbps; }
    int currentBitrateKbps() const { return media_->qualityFigures().currentBitrateKbps; }
    int targetFps() const { return media_->qualityFigures().targetFps; }
    int currentFps() const { return media_->qualityFigures().currentFps; }
    std::optional<int> dynamicResolutionCeilingHeight() const {
        return media_->qualityFigures().dynamicResolutionCeilingHeight;
    }

    // Monitor selection on the host. Requests of one capability epoch run one after another in
    // call order; each answers nothing on any failure, or once its authority is no longer the
    // newest or its epoch has passed.
    static constexpr std::chrono::seconds kMonitorsLimit{5};
    std::optional<GameStreamMonitorControlAuthority> reserveMonitorControlAuthority(bool advance);
    bool monitorControlAuthorityIsCurrent(const GameStreamMonitorControlAuthority& authority) const;
    // A selection with `index`, a query without; a selection starts a new generation.
    QCoro::Task<std::optional<GsMonitorControlResult>> monitorControl(
        std::optional<int> index, std::optional<GameStreamMonitorControlAuthority> authority = std::nullopt,
        bool requireFreshCapability = false);
    // Binds the next launch of this epoch to the host display at `index`; its width and height.
    QCoro::Task<std::optional<GsDisplaySize>> preselectNativeMonitor(int index);
    // The host's native display size from its server information, which the next start reuses.
    QCoro::Task<std::optional<GsDisplaySize>> preflightNativeDisplayDimensions();

Q_SIGNALS:
    void stateChanged(const lumaris::app::GsSessionState& state);

private:
    using Lifetime = std::weak_ptr<void>;

    struct StartOutcome {
        // True once streaming; false when superseded.
        std::expected<bool, GameStreamError> result;
        // `/launch` had returned a stream.
        bool launched = false;
    };

    struct DecoderConfiguration {
        GsVideoFrameHandler onFrame;
        GsVideoCodecSet codecs;
    };

    // lifecycle
    QCoro::Task<> runConnect(GameStreamConnectRequest request, std::shared_ptr<AsyncResult<bool>> flight);
    QCoro::Task<bool> connectSession(GameStreamConnectRequest request);
    QCoro::Task<StartOutcome> startSession(std::int64_t generation, GameStreamConnectRequest request);
    QCoro::Task<> runDisconnect(std::shared_ptr<AsyncEvent> flight);
    QCoro::Task<> disconnectSession();
    QCoro::Task<> closeLocalResources();
    void resetSessionTracking();
    void dropDecoderConfiguration();
    bool isCurrent(const Lifetime& lifetime, std::int64_t generation) const;
    bool isStreaming() const;
    void updateState(const GsSessionStateChange& change);

    // host requests
    QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>> controlGet(GameStreamControlCall call);
    // Setup requests with this session's capability as it is now, for the media parts.
    GameStreamHostRequest hostRequests() const;
    // What quality control needs of the launched stream; its reports reach the state while the
    // start `generation` is current.
    GameStreamQualitySetup qualitySetup(std::int64_t generation);
    // Asks the host to end the launched stream; needs no session, so it may outlive this one.
    static QCoro::Task<> cancelRemoteStream(Clock& clock, GameStreamControlRelay relay, QString hostAddress,
                                            GameStreamCapability capability);
    QCoro::Task<> cancelRemoteSession();
    QCoro::Task<std::optional<ServerInfo>> getServerInfo();
    std::expected<GsVideoCodec, GameStreamError> selectVideoCodec(const ServerInfo& info,
                                                                  GsCodecPreference preference) const;
    // The codec the host streams; nothing when the launch failed; an error for a malformed reply.
    QCoro::Task<std::expected<std::optional<GsVideoCodec>, GameStreamError>> launchStream(
        std::int64_t generation, GameStreamLaunchParameters parameters);

    static QString generateUniqueId();

    QCoro::Task<std::optional<GsMonitorControlResult>> monitorControlOnce(
        std::optional<GameStreamMonitorControlAuthority> authority, bool requireFreshCapability,
        std::optional<int> index);
    void forgetMonitorSelection();

    const QString hostAddress_;
    Clock& clock_;
    const GameStreamControlRelay relay_;
    const bool parityRepairAvailable_;
    const std::shared_ptr<GameStreamSessionMedia> media_;
    const std::shared_ptr<AsyncQuiescenceTracker> work_;
    // Coroutines hold a weak reference and stop, untouched, once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

    GsSessionState state_;
    bool disposed_ = false;
    std::int64_t generation_ = 0;
    std::shared_ptr<AsyncResult<bool>> connectFlight_;
    std::shared_ptr<AsyncEvent> disconnectFlight_;

    GameStreamCapability capability_;
    GameStreamCapabilityEpochCache epochCache_;
    DecoderConfiguration decoder_;
    GsAudioPacketHandler audioDecoder_;

    std::optional<ServerInfo> serverInfo_;
    std::optional<GsVideoCodec> selectedCodec_;
    std::optional<GameStreamSessionKeys> sessionKeys_;
    std::optional<qint64> hostSessionNumber_;
    GameStreamMonitorAuthoritySequence monitorAuthority_;
    // Set when the last monitor request of `monitorChainEpoch_` has finished.
    std::shared_ptr<AsyncEvent> monitorChain_;
    qint64 monitorChainEpoch_ = -1;
    std::optional<std::uint32_t> preselectedDisplayId_;
    qint64 preselectionEpoch_ = -1;
    bool monitorVersion2Seen_ = false;
    GameStreamQualityNegotiation negotiatedQuality_;
    bool dynamicResolution_ = false;
    GameStreamRatePlan ratePlan_;
    std::optional<int> publicRouteBitrateCapKbps_;
};

}  // namespace lumaris::app
