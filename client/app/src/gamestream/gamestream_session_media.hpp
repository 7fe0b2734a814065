#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/async_result.hpp"
#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_input_encoding.hpp"
#include "gamestream/gamestream_nvhttp_client.hpp"
#include "gamestream/gamestream_quality_setup.hpp"
#include "gamestream/gamestream_session_keys.hpp"
#include "gamestream/gamestream_udp_target.hpp"
#include "gamestream/gamestream_video_telemetry.hpp"
#include "gamestream/gs_audio_packet_handler.hpp"
#include "gamestream/gs_video_codec.hpp"
#include "gamestream/gs_video_frame.hpp"

namespace lumaris::app {

class MethodChannelNativeVideoBackend;

// Whether the step that was handed this is still the session's current one: false once the
// session was disposed or a newer start or a disconnect superseded it.
using GameStreamCurrency = std::function<bool()>;

// One setup request of the session to its host, with the session's capability.
using GameStreamHostRequest =
    std::function<QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>>(GameStreamControlCall call)>;

// What the media paths need of a stream the host has launched.
struct GameStreamLaunchedStream {
    QString hostAddress;
    int httpsPort = 0;
    // The endpoint's normalised UDP candidates (empty: the default ports of `httpsPort`).
    std::vector<GameStreamUdpTarget> udpTargets;
    // The candidates race for the control path (the endpoint is reached over signaling).
    bool raceCandidates = false;
    GameStreamSessionKeys keys;
    std::optional<qint64> hostSessionNumber;
    GsVideoCodec codec = GsVideoCodec::H264;
    // The host's InputProtocolVersion; nothing without server information.
    std::optional<qint64> inputProtocolVersion;
    GameStreamHostRequest hostRequest;
    GameStreamQualitySetup quality;
};

// What a key-frame request that was sent reports: written to the socket at least once, and
// acknowledged by the host (false once it expired or the session was reset).
struct GameStreamIdrDispatch {
    std::shared_ptr<AsyncResult<bool>> transmitted;
    std::shared_ptr<AsyncResult<bool>> acknowledged;
};

// What the connection manager recorded as held and now releases.
struct GsHeldInput {
    // Pairs of gamepad id and button.
    std::vector<std::pair<int, int>> gamepadButtons;
    std::vector<int> mouseButtons;
    std::vector<int> keyCodes;
};

// The parts of a session that carry its media once it is launched: UDP paths and receivers, the
// authenticated control channel, input, key-frame requests, statistics and adaptive quality. The
// session calls them at fixed points of its start and teardown, on the UI loop; none of them
// throws.
class GameStreamSessionMedia {
public:
    virtual ~GameStreamSessionMedia() = default;

    // A video receiver and the audio and control sockets exist.
    virtual bool isReceiving() const = 0;
    // Opens the UDP media paths of a launched stream; a step no longer current releases what it
    // made and ends quietly.
    virtual QCoro::Task<std::expected<void, GameStreamError>> open(GameStreamLaunchedStream stream,
                                                                   GameStreamCurrency currency) = 0;
    // Starts the heartbeat and the statistics tick of a session that now streams.
    virtual void startStreaming(GameStreamCurrency currency) = 0;
    // Cancels deferred key-frame requests and forgets the decoders and listeners the connection
    // manager installed.
    virtual void dropDecoderConfiguration() = 0;
    // Sends the terminate control message reliably; true when the host acknowledged it within
    // `limit`, false at once without a control path.
    virtual QCoro::Task<bool> terminate(std::chrono::milliseconds limit) = 0;
    // Sends the terminate control message once, without waiting.
    virtual void terminateOnce() = 0;
    // Stops timers and receivers and closes the sockets; idempotent, never fails.
    virtual QCoro::Task<> close() = 0;
    // Forgets what one session's media learned: races, receive and statistics counters, control
    // sequence and pending reliable messages, quality gates, key-frame scheduling.
    virtual void resetTracking() = 0;

    // Sends one input event; true when it was sent (a reliable one: queued for retransmission).
    // A missing or mistyped field is an argument error, and nothing is sent.
    virtual std::expected<bool, GameStreamError> sendInput(GsInputType type, const GsInputFields& fields) = 0;
    // Releases what is held: mouse buttons, then keys, then gamepad buttons; true when every
    // release was sent and acknowledged within 2.5 s.
    virtual QCoro::Task<bool> releaseInput(GsHeldInput held) = 0;
    // Asks the host for a key frame, at most once per 2 s; nothing when no request was sent.
    virtual QCoro::Task<std::optional<GameStreamIdrDispatch>> requestIdr(QString reason) = 0;
    // Called after every acknowledgement or reply the host's control channel gave; empty clears it.
    virtual void setControlLivenessListener(std::function<void()> listener) = 0;
    // The input protocol the host offered for the stream whose control path is open; nothing
    // without one. Level 2 takes buttons pressed at a position.
    virtual std::optional<qint64> inputCapabilityLevel() const { return std::nullopt; }
    // The handler of every decrypted audio packet; empty drops them. Media that receive no audio
    // ignore it.
    virtual void setAudioDecoder(GsAudioPacketHandler) {}
    // The handler of every assembled video frame; empty drops them. Media that receive no video
    // ignore it.
    virtual void setVideoDecoder(GsVideoFrameHandler) {}
    // The program's native receiver that takes the next stream's video; null forgets it. Media
    // that receive no video ignore it.
    virtual void setNativeVideoReceiver(std::shared_ptr<MethodChannelNativeVideoBackend>) {}
    // What the video decoder reports of a session that streams, for its statistics and quality
    // control; media that receive no video ignore it.
    virtual void recordVideoTelemetry(const GameStreamVideoTelemetry&) {}
    virtual void recordFrameDecoded(std::int64_t /*frameIndex*/) {}
    virtual void recordDecoderBackpressure() {}
    virtual void reportDecodedDimensions(int /*width*/, int /*height*/) {}

    // Quality control of the launched stream; media without a control path send nothing and
    // answer nothing.
    virtual QCoro::Task<std::optional<bool>> requestQualityChange(int /*bitrateKbps*/, int /*fps*/, int /*height*/) {
        co_return std::nullopt;
    }
    virtual QCoro::Task<std::optional<bool>> requestDisplayModes() { co_return std::nullopt; }
    virtual QCoro::Task<std::optional<bool>> setHostDisplayResolution(int /*width*/, int /*height*/) {
        co_return std::nullopt;
    }
    // Empty listeners clear them.
    virtual void setDisplayListeners(GsDisplayModesListener, GsDisplayChangeListener) {}
    virtual GsQualityFigures qualityFigures() const { return {}; }
};

}  // namespace lumaris::app
