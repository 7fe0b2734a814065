#pragma once

#include <QList>
#include <QString>

#include <QCoroTask>

#include <cstdint>

#include "host/viewer_signaling_key.hpp"
#include "signaling/signaling_message.hpp"

namespace lumaris::app {

// The viewer side of host mode, as the host lifecycle and the GameStream endpoint monitors
// meet it: the viewer registry, the handling of viewers' signaling, and their departures. None
// of its operations throws. UI thread.
class HostViewers {
public:
    virtual ~HostViewers() = default;

    // A viewer is being admitted or is established.
    virtual bool hasAnyViewer() const = 0;
    // No viewer clean-up, native admission or retirement runs, and WebRTC clean-up is not stalled:
    // the native host may be restarted and republished.
    virtual bool isIdleForPublication() const = 0;
    // The session of every GameStream viewer that holds one.
    virtual QList<ViewerSignalingKey> gameStreamSessions() const = 0;
    // The viewer is still a GameStream viewer that holds exactly that session.
    virtual bool holdsGameStreamSession(const ViewerSignalingKey& key) const = 0;
    // A native authorization, revocation or retirement of the viewer is in flight.
    virtual bool hasNativeWorkInFlight(const QString& viewerId) const = 0;

    // One viewer-related signaling message of the lifecycle `generation`.
    virtual QCoro::Task<> handleSignalingMessage(SignalingMessage message, std::int64_t generation) = 0;
    // The signaling connection dropped while hosting: pending admissions are cancelled and
    // GameStream viewers get their signaling grace.
    virtual void signalingLost() = 0;
    // Ends exactly that accepted session (EndSession to the service, then departure).
    virtual QCoro::Task<> retireExactAcceptedSession(ViewerSignalingKey key, QString reason) = 0;

    // Host stop and roll-back, in this order: admission waits and the session watchdog go at
    // once; then the WebRTC viewer departs, then every viewer, without publishing state.
    virtual void clearAdmissionWaits() = 0;
    virtual void cancelSessionWatchdog() = 0;
    virtual QCoro::Task<> departWebRtcViewer() = 0;
    virtual QCoro::Task<> disconnectAllViewers() = 0;
    // Completes once no detached WebRTC clean-up is left.
    virtual QCoro::Task<> detachedWebRtcCleanups() = 0;
    // The native host was stopped: failed native clean-ups of the old host no longer matter.
    virtual void nativeHostStopped() = 0;
};

}  // namespace lumaris::app
