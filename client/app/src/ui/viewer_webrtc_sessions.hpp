#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "connection/webrtc_viewer_session.hpp"
#include "session/remote_session_notifier.hpp"

namespace lumaris::app {

// The connection manager's view of one WebRTC viewer session: forwards to the session's notifier
// and pairs each fresh-peer authorisation it hands out with the notifier's own. UI loop.
class NotifierWebRtcViewerSession final : public WebRtcViewerSession {
public:
    explicit NotifierWebRtcViewerSession(RemoteSessionNotifier& notifier) : notifier_(notifier) {}

    QCoro::Task<std::expected<void, QString>> connect() override;
    QCoro::Task<std::expected<PreparedPeerAuthorization, QString>> prepareFreshWebRtcAuthorization() override;
    bool ownsFreshPeerAuthorization(const RemoteSessionPeerAuthorization& authorization) const override;
    bool bindFreshWebRtcAuthorizationHost(const RemoteSessionPeerAuthorization& authorization,
                                          const QString& hostId) override;
    bool completeFreshWebRtcAuthorization(const RemoteSessionPeerAuthorization& authorization, const QString& hostId,
                                          const QString& sessionId) override;
    QCoro::Task<> cancelFreshWebRtcAuthorization(
        std::shared_ptr<RemoteSessionPeerAuthorization> authorization) override;
    void setReconnectInfo(const QString& deviceId, const QString& pin) override;
    bool startCompanionForAcceptedGameStream(const QString& hostId, const QString& sessionId) override;
    void markGameStreamSignalingRecoveryFailed() override { notifier_.markGameStreamSignalingRecoveryFailed(); }
    void setRemoteAudioEnabled(bool enabled) override { notifier_.setRemoteAudioEnabled(enabled); }
    QCoro::Task<std::expected<void, QString>> stopCompanionTransport() override;

private:
    using Pairing = std::pair<std::weak_ptr<RemoteSessionPeerAuthorization>, RemoteSessionNotifier::Authorization>;

    // The notifier's authorisation behind one the manager holds; null when it is not one of ours.
    RemoteSessionNotifier::Authorization sessionAuthorization(
        const RemoteSessionPeerAuthorization& authorization) const;

    RemoteSessionNotifier& notifier_;
    std::vector<Pairing> pairings_;
};

// The viewer sessions by host client id, over the session domain's notifiers.
class NotifierWebRtcViewerSessions final : public WebRtcViewerSessions {
public:
    using NotifierFor = std::function<RemoteSessionNotifier&(const QString& hostClientId)>;

    explicit NotifierWebRtcViewerSessions(NotifierFor notifierFor) : notifierFor_(std::move(notifierFor)) {}

    WebRtcViewerSession& sessionFor(const QString& hostClientId) override;

private:
    NotifierFor notifierFor_;
    std::map<QString, std::unique_ptr<NotifierWebRtcViewerSession>> sessions_;
};

}  // namespace lumaris::app
