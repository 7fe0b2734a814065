#pragma once

#include <QString>

#include <QCoroTask>

#include <expected>
#include <memory>

#include "connection/connection_state.hpp"
#include "connection/device_info.hpp"
#include "connection/gamestream_rate_figures.hpp"
#include "connection/gamestream_stopwatch.hpp"
#include "connection/gamestream_video_liveness_tracker.hpp"
#include "connection/webrtc_viewer_session.hpp"
#include "core/async_event.hpp"
#include "gamestream/gamestream_audio_adapter.hpp"
#include "gamestream/gamestream_session_notifier.hpp"
#include "gamestream/gamestream_video_adapter.hpp"

namespace lumaris::app {

// What the GameStream branch of one connect may do to the connection it was started for. Every
// operation acts only while that connect is current (nothing, or false, afterwards).
class GameStreamStartUpContext {
public:
    virtual ~GameStreamStartUpContext() = default;

    virtual bool isCurrent() const = 0;
    // Set once this connect stops being current: a wait that only it needs may end then.
    virtual std::shared_ptr<AsyncEvent> superseded() const = 0;
    virtual const DeviceInfo& target() const = 0;

    // Phase gameStreamConnecting, not connected, media cleared, the target's STUN P2P flag shown.
    virtual void beginConnecting() = 0;
    // The session this connection runs from now on, and where its rate figures come from; both
    // must outlive the connection. Its control activity feeds the liveness watch, and its display
    // answers reach the state.
    virtual void adoptSession(GameStreamSessionNotifier& session, const GameStreamRateFigureSource& rates) = 0;
    virtual bool ownsSession(const GameStreamSessionNotifier& session) const = 0;
    // A stream starts: a monitor switch's hold on the fallback ends.
    virtual void clearFallbackHold() = 0;
    // The host monitor last chosen for the target's device; 0 when none.
    virtual int rememberedMonitor() const = 0;
    // The stream is launched on that host monitor, which becomes the selected one once it commits.
    virtual void launchesOnMonitor(int monitor) = 0;
    virtual int frameRateInUse() const = 0;
    virtual void setFrameRateInUse(int fps) = 0;

    // Disposes the adapters of the connection's previous stream (restoring the WebRTC audio).
    virtual QCoro::Task<> disposePreviousAdapters() = 0;
    virtual void adoptVideoAdapter(std::shared_ptr<GameStreamVideoAdapter> video) = 0;
    virtual bool ownsVideoAdapter(const std::shared_ptr<GameStreamVideoAdapter>& video) const = 0;
    virtual void adoptAudioAdapter(std::shared_ptr<GameStreamAudioAdapter> audio) = 0;
    // The audio adapter failed after the commit: forgotten, and the WebRTC audio back.
    virtual void dropAudioAdapter(const std::shared_ptr<GameStreamAudioAdapter>& audio) = 0;

    // The committed picture's liveness: the watch, what feeds its tracker, and the recovery key
    // frames whose fate the tracker learns.
    virtual void startLivenessWatch(std::shared_ptr<GameStreamStopwatch> stopwatch,
                                    std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
                                    std::shared_ptr<GameStreamVideoAdapter> video) = 0;
    virtual void stopLivenessWatch() = 0;
    virtual bool livenessTrackerIs(const std::shared_ptr<GameStreamVideoLivenessTracker>& tracker) const = 0;
    virtual void recordSubmissionStarted(std::uint32_t frameIndex, bool keyframe) = 0;
    virtual void recordSubmissionSettled(const GameStreamVideoTelemetry& telemetry) = 0;
    virtual void recordVideoLiveness(std::optional<std::uint32_t> frameIndex, bool nativeProgressWithoutTelemetry) = 0;
    virtual void requestTrackedRecoveryIdr(std::shared_ptr<GameStreamStopwatch> stopwatch, std::function<bool()> valid,
                                           QString reason, std::shared_ptr<GameStreamVideoLivenessTracker> tracker) = 0;
    // The decoded size follows the session's state.
    virtual void watchSessionState() = 0;
    // The committed stream failed: the same host on WebRTC.
    virtual void scheduleCommittedFallback(std::shared_ptr<GameStreamAudioAdapter> audio, QString reason,
                                           std::shared_ptr<GameStreamVideoAdapter> video) = 0;
    // An abandoned attempt lets go of the session and adapters it gave the connection; not
    // connected, media cleared.
    virtual void releaseAttempt(const std::shared_ptr<GameStreamVideoAdapter>& video,
                                const std::shared_ptr<GameStreamAudioAdapter>& audio) = 0;
    // The host peer and signaling session of the connection, when both are known.
    virtual std::optional<std::pair<QString, QString>> signalingPair() const = 0;
    // The companion a recovery attempt carried over from the session it replaces, if any.
    virtual WebRtcViewerSession* recoveryCompanion() const = 0;
    // The WebRTC session that carries the cursor, clipboard and files beside the stream.
    virtual void adoptCompanion(WebRtcViewerSession& companion) = 0;
    // The WebRTC session whose audio the stream's own audio replaced.
    virtual void rememberMutedWebRtcAudio(WebRtcViewerSession& session) = 0;
    // Phase gameStreamConnected with the stream's media; a session that was reconnecting is live again.
    virtual void commit(const GameStreamMediaInfo& media, const GameStreamVideoDimensions& dimensions,
                        const VideoSurfaceHandle& surface) = 0;
    // A launch spends the target's grant: a fresh one from the same host for the next launch,
    // asked for as `codec`, which the target carries from then on; why not, when none came within
    // the direct connect's limit.
    virtual QCoro::Task<std::expected<void, QString>> renewLaunchGrant(QString codec) = 0;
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
