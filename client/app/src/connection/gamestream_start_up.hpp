#pragma once

#include <QString>

#include <QCoroTask>

#include <memory>

#include "connection/connection_state.hpp"
#include "connection/device_info.hpp"
#include "connection/gamestream_rate_figures.hpp"
#include "connection/webrtc_viewer_session.hpp"
#include "gamestream/gamestream_session_notifier.hpp"

namespace lumaris::app {

// What the GameStream branch of one connect may do to the connection it was started for. Every
// operation acts only while that connect is current (nothing, or false, afterwards).
class GameStreamStartUpContext {
public:
    virtual ~GameStreamStartUpContext() = default;

    virtual bool isCurrent() const = 0;
    virtual const DeviceInfo& target() const = 0;

    // Phase gameStreamConnecting, not connected, media cleared, the target's STUN P2P flag shown.
    virtual void beginConnecting() = 0;
    // The session this connection runs from now on, and where its rate figures come from; both
    // must outlive the connection.
    virtual void adoptSession(GameStreamSessionNotifier& session, const GameStreamRateFigureSource& rates) = 0;
    // The companion a recovery attempt carried over from the session it replaces, if any.
    virtual WebRtcViewerSession* recoveryCompanion() const = 0;
    // The WebRTC session that carries the cursor, clipboard and files beside the stream.
    virtual void adoptCompanion(WebRtcViewerSession& companion) = 0;
    // The WebRTC session whose audio the stream's own audio replaced.
    virtual void rememberMutedWebRtcAudio(WebRtcViewerSession& session) = 0;
    // Phase gameStreamConnected with the stream's media.
    virtual void commit(const GameStreamMediaInfo& media, const GameStreamVideoDimensions& dimensions,
                        const VideoSurfaceHandle& surface) = 0;
    // The stream failed before it was committed, for `reason`: the same host on WebRTC, or phase
    // `failed` when the target allows no fallback. True when the WebRTC connect succeeded.
    virtual QCoro::Task<bool> fallBack(QString reason) = 0;
};

// The GameStream branch of the connection manager's connect: authenticate the GameStream client
// with the target's grant, launch, wait for the first decoded frame and commit the media, or fall
// back. True once the stream, or the WebRTC connection that replaced it, is established.
class GameStreamStartUp {
public:
    virtual ~GameStreamStartUp() = default;
    virtual QCoro::Task<bool> connect(std::shared_ptr<GameStreamStartUpContext> context) = 0;
};

}  // namespace lumaris::app
