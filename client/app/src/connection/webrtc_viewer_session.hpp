#pragma once

#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <expected>
#include <memory>

#include "core/async_event.hpp"

namespace lumaris::app {

// A fresh-peer authorisation of a viewer session: prepared for one of its generations and active
// until consumed or retired; `retired` is set once, when it is retired.
struct RemoteSessionPeerAuthorization {
    std::int64_t generation = 0;
    bool active = true;
    std::shared_ptr<AsyncEvent> retired = std::make_shared<AsyncEvent>();
};

// A prepared authorisation as the session hands it out.
struct PreparedPeerAuthorization {
    std::shared_ptr<RemoteSessionPeerAuthorization> authorization;
};

// What the connection manager uses of the WebRTC viewer session of one host. Failures carry the
// session's own text. Lives on the UI loop.
class WebRtcViewerSession {
public:
    virtual ~WebRtcViewerSession() = default;

    // Connects to the session's host (joins a connect in flight).
    virtual QCoro::Task<std::expected<void, QString>> connect() = 0;

    // A listener prepared for a host that the manager is about to authorise afresh.
    virtual QCoro::Task<std::expected<PreparedPeerAuthorization, QString>> prepareFreshWebRtcAuthorization() = 0;
    virtual bool ownsFreshPeerAuthorization(const RemoteSessionPeerAuthorization& authorization) const = 0;
    virtual bool bindFreshWebRtcAuthorizationHost(const RemoteSessionPeerAuthorization& authorization,
                                                  const QString& hostId) = 0;
    virtual bool completeFreshWebRtcAuthorization(const RemoteSessionPeerAuthorization& authorization,
                                                  const QString& hostId, const QString& sessionId) = 0;
    virtual QCoro::Task<> cancelFreshWebRtcAuthorization(
        std::shared_ptr<RemoteSessionPeerAuthorization> authorization) = 0;

    // The device and PIN with which the session can reach its host again later.
    virtual void setReconnectInfo(const QString& deviceId, const QString& pin) = 0;
    // Carries the cursor, monitor control, clipboard and files beside a GameStream session of the
    // accepted pair; false when it cannot adopt that pair.
    virtual bool startCompanionForAcceptedGameStream(const QString& hostId, const QString& sessionId) = 0;
    // The GameStream session this session accompanied could not be recovered.
    virtual void markGameStreamSignalingRecoveryFailed() = 0;
    virtual void setRemoteAudioEnabled(bool enabled) = 0;
    // Ends the clipboard and file companion of a GameStream session.
    virtual QCoro::Task<std::expected<void, QString>> stopCompanionTransport() = 0;
};

// The viewer sessions, one per host client id; a session lives as long as the provider.
class WebRtcViewerSessions {
public:
    virtual ~WebRtcViewerSessions() = default;
    virtual WebRtcViewerSession& sessionFor(const QString& hostClientId) = 0;
};

}  // namespace lumaris::app
