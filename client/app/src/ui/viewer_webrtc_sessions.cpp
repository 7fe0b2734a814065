/*
 * Lets the connection manager drive viewer sessions through an interface of its own, with one
 * adapter per host client id over that session's notifier. Preparing an authorization yields two
 * objects: the notifier's own, and a counterpart handed to the manager. The adapter records them
 * as a pair, and the later calls to check, bind, complete or cancel translate the manager's object
 * back before they reach the notifier. An authorization with no recorded pair is refused without
 * asking the notifier.
 */
#include "ui/viewer_webrtc_sessions.hpp"

#include <QPointer>

#include <algorithm>

namespace lumaris::app {

QCoro::Task<std::expected<void, QString>> NotifierWebRtcViewerSession::connect() {
    // The notifier can be destroyed while its connect is awaited. The QPointer then reads null,
    // whereas the plain reference would dangle.
    const QPointer<RemoteSessionNotifier> notifier(&notifier_);
    co_await notifier_.connect();
    if (!notifier) co_return std::unexpected(QStringLiteral("The viewer session has ended"));
    // The set-up's own outcome: the state it published lands only on the next turn of the loop, and
    // until then still shows how the previous session of this host ended.
    if (const auto failure = notifier->lastConnectFailure()) co_return std::unexpected(*failure);
    co_return std::expected<void, QString>{};
}

QCoro::Task<std::expected<PreparedPeerAuthorization, QString>>
NotifierWebRtcViewerSession::prepareFreshWebRtcAuthorization() {
    auto prepared = co_await notifier_.prepareFreshWebRtcAuthorization();
    if (!prepared) co_return std::unexpected(prepared.error());
    const RemoteSessionNotifier::Authorization& own = prepared->authorization;
    // The manager gives up on the same event that retires the session's own authorisation.
    auto handed = std::make_shared<RemoteSessionPeerAuthorization>(RemoteSessionPeerAuthorization{
        .generation = own->generation(), .active = own->isActive(), .retired = own->retired()});
    // The list refers weakly to the handed objects, so it does not keep them alive. Pairs whose
    // counterpart has been released are dropped here, or the list would grow with each
    // preparation.
    std::erase_if(pairings_, [](const Pairing& pairing) { return pairing.first.expired(); });
    pairings_.emplace_back(handed, own);
    co_return PreparedPeerAuthorization{handed};
}

RemoteSessionNotifier::Authorization NotifierWebRtcViewerSession::sessionAuthorization(
    const RemoteSessionPeerAuthorization& authorization) const {
    // Matches by the address of the handed object, not by its contents, so two authorizations with
    // equal fields stay distinct. An expired pair locks to null, which cannot equal the address of
    // a live object.
    const auto found = std::ranges::find_if(
        pairings_, [&](const Pairing& pairing) { return pairing.first.lock().get() == &authorization; });
    return found != pairings_.end() ? found->second : nullptr;
}

bool NotifierWebRtcViewerSession::ownsFreshPeerAuthorization(
    const RemoteSessionPeerAuthorization& authorization) const {
    const auto own = sessionAuthorization(authorization);
    // The null test comes first, so an unknown authorization gives false and the notifier is not
    // called. The bind and complete calls below follow the same pattern.
    return own && notifier_.ownsFreshPeerAuthorization(own);
}

bool NotifierWebRtcViewerSession::bindFreshWebRtcAuthorizationHost(const RemoteSessionPeerAuthorization& authorization,
                                                                   const QString& hostId) {
    const auto own = sessionAuthorization(authorization);
    return own && notifier_.bindFreshWebRtcAuthorizationHost(own, hostId);
}

bool NotifierWebRtcViewerSession::completeFreshWebRtcAuthorization(const RemoteSessionPeerAuthorization& authorization,
                                                                   const QString& hostId, const QString& sessionId) {
    const auto own = sessionAuthorization(authorization);
    return own && notifier_.completeFreshWebRtcAuthorization(own, hostId, sessionId);
}

QCoro::Task<> NotifierWebRtcViewerSession::cancelFreshWebRtcAuthorization(
    std::shared_ptr<RemoteSessionPeerAuthorization> authorization) {
    // A null or unknown authorization makes the cancellation finish with nothing done. The local
    // shared pointer keeps the session's own object alive across the await.
    const auto own = authorization ? sessionAuthorization(*authorization) : nullptr;
    if (own) co_await notifier_.cancelFreshWebRtcAuthorization(own);
}

void NotifierWebRtcViewerSession::setReconnectInfo(const QString& deviceId, const QString& pin) {
    notifier_.setReconnectInfo(deviceId, pin);
}

bool NotifierWebRtcViewerSession::startCompanionForAcceptedGameStream(const QString& hostId, const QString& sessionId) {
    return notifier_.startCompanionForAcceptedGameStream(hostId, sessionId);
}

QCoro::Task<std::expected<void, QString>> NotifierWebRtcViewerSession::stopCompanionTransport() {
    co_await notifier_.stopCompanionTransport();
    // The notifier gives no outcome for stopping, so finishing the await counts as success.
    co_return std::expected<void, QString>{};
}

WebRtcViewerSession& NotifierWebRtcViewerSessions::sessionFor(const QString& hostClientId) {
    auto& session = sessions_[hostClientId];
    // The adapter is made once per host and then reused. It has to be the same object each time,
    // because the authorization pairs live in it and a new adapter would not recognize those
    // handed out earlier.
    if (!session) session = std::make_unique<NotifierWebRtcViewerSession>(notifierFor_(hostClientId));
    return *session;
}

}  // namespace lumaris::app
