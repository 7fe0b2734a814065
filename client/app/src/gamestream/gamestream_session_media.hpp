#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "gamestream/gamestream_error.hpp"
#include "gamestream/gamestream_session_keys.hpp"
#include "gamestream/gamestream_udp_target.hpp"
#include "gamestream/gs_video_codec.hpp"

namespace lumaris::app {

// Whether the step that was handed this is still the session's current one: false once the
// session was disposed or a newer start or a disconnect superseded it.
using GameStreamCurrency = std::function<bool()>;

// What the media paths need of a stream the host has launched.
struct GameStreamLaunchedStream {
    QString hostAddress;
    int httpsPort = 0;
    // The endpoint's normalised UDP candidates (empty: the default ports of `httpsPort`).
    std::vector<GameStreamUdpTarget> udpTargets;
    GameStreamSessionKeys keys;
    std::optional<qint64> hostSessionNumber;
    GsVideoCodec codec = GsVideoCodec::H264;
};

// The parts of a session that carry its media once it is launched: UDP paths and receivers, the
// authenticated control channel, key-frame requests, statistics and adaptive quality. The session
// calls them at fixed points of its start and teardown, on the UI loop; none of them throws.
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
};

}  // namespace lumaris::app
