#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/async_quiescence_tracker.hpp"
#include "core/clock.hpp"
#include "gamestream/gamestream_audio_reception.hpp"
#include "gamestream/gamestream_control_channel.hpp"
#include "gamestream/gamestream_idr_request_scheduler.hpp"
#include "gamestream/gamestream_media_ready_wait.hpp"
#include "gamestream/gamestream_native_video_snapshot.hpp"
#include "gamestream/gamestream_quality_control.hpp"
#include "gamestream/gamestream_reflexive_probe.hpp"
#include "gamestream/gamestream_reflexive_share_gate.hpp"
#include "gamestream/gamestream_session_media.hpp"
#include "gamestream/gamestream_socket_set.hpp"
#include "gamestream/gamestream_video_receiver.hpp"
#include "gamestream/gamestream_video_reception.hpp"

class QNetworkDatagram;

namespace lumaris::app {

// A public STUN server that shows the viewer its reflexive endpoints.
struct GameStreamStunServer {
    QString host;
    quint16 port = 19302;

    // The one this build names.
    static GameStreamStunServer configured();
};

struct GameStreamMediaServices {
    // Must outlive the media.
    Clock& clock;
    // Work the media starts without waiting for it is registered here.
    std::shared_ptr<AsyncQuiescenceTracker> work;
    GameStreamStunServer stun = GameStreamStunServer::configured();
    // liblumaris_native's AES-GCM when it is bound; otherwise datagrams are opened in process.
    GameStreamGcmDecrypt gcmDecrypt;
    // liblumaris_native's parity repair; without it, video frames that need repair are lost.
    GameStreamFecReconstruct fecReconstruct;
    // liblumaris_native's decryption and parity repair, bound anew on each receive worker's thread.
    GameStreamWorkerCryptoFactory workerCrypto;
    // The monotonic clock that the receive worker stamps its hand-offs with.
    GameStreamMicrosecondClock handoffClock = gameStreamTraceMicroseconds;
};

// The media side of one GameStream session: its UDP sockets and the target they talk to, the
// authenticated control channel with media-ready, heartbeat and input, the reflexive endpoints
// shared with the host for a return path, punching and keep-alive, and key-frame requests.
// Audio datagrams go to the audio reception. Video goes to the program's native receiver when one
// is configured, else to a receive worker off the UI loop; only when neither starts does the
// session's own video socket feed the video reception. Lives on the UI loop; owned by its session
// through a shared pointer.
class GameStreamMediaSession final : public GameStreamSessionMedia {
public:
    static constexpr std::chrono::seconds kHostLookupLimit{5};
    static constexpr std::chrono::milliseconds kStunLookupLimit{1500};
    static constexpr std::chrono::milliseconds kMediaReadyLimit{2500};
    static constexpr std::chrono::milliseconds kPunchPassInterval{20};
    static constexpr std::chrono::seconds kKeepAliveInterval{15};
    static constexpr std::chrono::seconds kPunchRequestLimit{5};
    static constexpr std::chrono::milliseconds kReleaseLimit{2500};

    explicit GameStreamMediaSession(GameStreamMediaServices services);
    ~GameStreamMediaSession() override;

    bool isReceiving() const override;
    QCoro::Task<std::expected<void, GameStreamError>> open(GameStreamLaunchedStream stream,
                                                           GameStreamCurrency currency) override;
    void startStreaming(GameStreamCurrency currency) override;
    void dropDecoderConfiguration() override;
    QCoro::Task<bool> terminate(std::chrono::milliseconds limit) override;
    void terminateOnce() override;
    QCoro::Task<> close() override;
    void resetTracking() override;
    std::expected<bool, GameStreamError> sendInput(GsInputType type, const GsInputFields& fields) override;
    QCoro::Task<bool> releaseInput(GsHeldInput held) override;
    QCoro::Task<std::optional<GameStreamIdrDispatch>> requestIdr(QString reason) override;
    void setControlLivenessListener(std::function<void()> listener) override;
    std::optional<qint64> inputCapabilityLevel() const override;
    void setAudioDecoder(GsAudioPacketHandler handler) override { audio_.setPacketHandler(std::move(handler)); }
    void setVideoDecoder(GsVideoFrameHandler handler) override;
    void setNativeVideoReceiver(std::shared_ptr<MethodChannelNativeVideoBackend> receiver) override;
    void recordVideoTelemetry(const GameStreamVideoTelemetry& telemetry) override;
    void recordFrameDecoded(std::int64_t frameIndex) override;
    void recordDecoderBackpressure() override;
    void reportDecodedDimensions(int width, int height) override { quality_.reportDecodedDimensions(width, height); }
    QCoro::Task<std::optional<bool>> requestQualityChange(int bitrateKbps, int fps, int height) override;
    QCoro::Task<std::optional<bool>> requestDisplayModes() override;
    QCoro::Task<std::optional<bool>> setHostDisplayResolution(int width, int height) override;
    void setDisplayListeners(GsDisplayModesListener modes, GsDisplayChangeListener change) override;
    GsQualityFigures qualityFigures() const override;
    // Where the video side counts what the statistics tick reads.
    GameStreamStatsWindow& statsWindow() { return quality_.statsWindow(); }
    const GameStreamVideoStatistics& videoStatistics() const { return videoStatistics_; }

    struct InputSent {
        bool sent = false;
        // Reliable inputs only.
        std::shared_ptr<AsyncResult<bool>> acknowledgement;
    };
    // The worker of sendInput, with the acknowledgement of a reliable input.
    std::expected<InputSent, GameStreamError> trySendInput(GsInputType type, const GsInputFields& fields);

    const std::optional<GameStreamCommittedTarget>& committedTarget() const { return path_.committed; }
    // The ports the session's sockets are bound to; 0 for a socket it does not hold.
    quint16 videoPort() const;
    quint16 audioPort() const;
    quint16 controlPort() const;
    const GameStreamReceptionCounters& receptionCounters() const { return counters_; }
    // Who reads the stream's video: the program's native receiver, the receive worker, or, when
    // neither could start, the session's own video socket.
    bool videoByNativeReceiver() const { return nativeActive_ != nullptr; }
    bool videoByWorker() const { return videoReceiver_ != nullptr; }

private:
    enum class Channel { Video, Audio, Control };

    // setup
    void installSockets(GameStreamSocketSet sockets, std::int64_t generation);
    void onReadable(Channel channel, std::int64_t generation);
    // Reads on at the next turn of the loop, once.
    void continueReading(QUdpSocket& socket, Channel channel, std::int64_t generation);
    void receiveAudio(const QNetworkDatagram& datagram);
    void receiveVideo(const QNetworkDatagram& datagram);
    // The host and the channel's port the session committed to, that datagrams must come from.
    std::optional<GameStreamAudioReception::Source> committedSource(Channel channel) const;
    GameStreamMediaReadyAttempt sendMediaReadyAttempt(std::int64_t generation,
                                                      const std::vector<GameStreamUdpTarget>& raceTargets,
                                                      const std::function<bool()>& isCurrent);
    QCoro::Task<bool> awaitMediaReady(std::int64_t generation, std::vector<GameStreamUdpTarget> raceTargets,
                                      std::function<bool()> isCurrent, std::shared_ptr<AsyncResult<bool>> shared);
    QCoro::Task<bool> punchThrough(std::function<bool()> isCurrent);
    void sendPunch();
    void startKeepAlive(std::function<bool()> isCurrent);
    void closeSocketsOf(std::int64_t generation);
    // The keys of a launched stream for the audio reception; nothing opens after the drop.
    void installDecryptor(const GameStreamSessionKeys& keys);
    void dropDecryptor();
    void logInitialized() const;

    // video hand-off
    QCoro::Task<std::expected<void, GameStreamError>> handOffVideo(std::int64_t generation, GameStreamSessionKeys keys,
                                                                   GsVideoCodec codec, std::optional<qint64> sessionId,
                                                                   std::function<bool()> isCurrent);
    void wireVideoReceiver(GameStreamVideoReceiver& receiver, const std::function<bool()>& isCurrent);
    void receiveWorkerFrame(GameStreamVideoHandoffFrame frame);
    void receiveWorkerStats(const GameStreamVideoWorkerStats& stats);
    void wireNativeVideoReceiver(const std::shared_ptr<MethodChannelNativeVideoBackend>& receiver,
                                 const std::function<bool()>& isCurrent);
    std::expected<void, GameStreamError> receiveNativeSnapshot(const GameStreamNativeVideoSnapshot& snapshot);
    void punchVideoReceivers(bool requiredForStream);
    QCoro::Task<> stopVideoReceivers();
    QCoro::Task<> refreshVideoReceiverReturnPath(QHostAddress host, std::shared_ptr<GameStreamVideoReceiver> receiver,
                                                 std::function<bool()> isCurrent);
    QCoro::Task<> refreshNativeVideoReturnPath(QHostAddress host,
                                               std::shared_ptr<MethodChannelNativeVideoBackend> receiver,
                                               std::function<bool()> isCurrent);
    QCoro::Task<bool> completeVideoReturnPath(std::function<bool()> isCurrent, std::optional<QString> reflexiveAddress,
                                              std::function<void()> punch);

    // return paths
    QCoro::Task<bool> shareReflexiveEndpoints(std::int64_t generation, QHostAddress host,
                                              std::function<bool()> isCurrent);
    QCoro::Task<bool> requestHostPunch(GameStreamControlQuery query);

    ReflexiveProbe& probeOf(Channel channel);
    std::optional<GameStreamReliableControlReceipt> sendTerminate(bool reliable);
    void listenToControlForQuality();

    Clock& clock_;
    const std::shared_ptr<AsyncQuiescenceTracker> work_;
    const GameStreamStunServer stun_;

    GameStreamSocketSet sockets_;
    // The setup that installed the sockets.
    std::int64_t socketsGeneration_ = 0;
    GameStreamControlPath path_;
    GameStreamControlChannel control_{clock_, path_};
    GameStreamReflexiveShareGate shareGate_;
    ReflexiveProbe videoProbe_;
    ReflexiveProbe audioProbe_;
    const GameStreamGcmDecrypt gcmDecrypt_;
    GameStreamReceptionCounters counters_;
    GameStreamAudioReception audio_{counters_};
    // The launched stream's keys; zeroed before they are replaced or dropped.
    std::shared_ptr<GameStreamPacketDecryptor> decryptor_;
    ReflexiveProbe controlProbe_;
    GameStreamIdrRequestScheduler<GameStreamIdrDispatch> idr_{clock_};
    GameStreamQualityControl quality_{clock_, control_, path_, counters_};
    GameStreamVideoStatistics videoStatistics_;
    GameStreamVideoReception video_;
    // The launched stream's codec, and the handler the session configured.
    std::optional<GsVideoCodec> videoCodec_;
    GsVideoFrameHandler videoHandler_;
    std::unique_ptr<ClockTimer> keepAlive_;
    const GameStreamWorkerCryptoFactory workerCrypto_;
    const GameStreamMicrosecondClock handoffClock_;
    // The receiver configured for the next stream, and the one that reads the current stream.
    std::shared_ptr<MethodChannelNativeVideoBackend> nativeConfigured_;
    std::shared_ptr<MethodChannelNativeVideoBackend> nativeActive_;
    std::optional<GameStreamNativeVideoSnapshot> nativePrevious_;
    std::shared_ptr<GameStreamVideoReceiver> videoReceiver_;

    std::int64_t generation_ = 0;
    // By channel: a pass that stopped at its limit left the rest for the next turn.
    std::array<bool, 3> readContinues_{};
    GameStreamCurrency currency_;
    GameStreamHostRequest hostRequest_;
    QByteArray punch_;
    // Coroutines and loops that resume other code stop once it has expired.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace lumaris::app
