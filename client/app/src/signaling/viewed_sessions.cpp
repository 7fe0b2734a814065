/*
 * Maps each host to its one accepted session and tells whether any is still held at a given time.
 * Marks and forgetSession go through find, so a late call about a replaced session leaves the
 * newer one alone. A marked session stays in the map and still answers sessionIdFor.
 */
#include "signaling/viewed_sessions.hpp"

#include <algorithm>

namespace lumaris::app {

void ViewedSessions::accept(const QString& hostId, const QString& sessionId) {
    // Replaces the whole entry, so earlier left and lost marks go too, even for the same session
    // id.
    sessions_.insert(hostId, Session{.id = sessionId});
}

void ViewedSessions::forget(const QString& hostId) {
    sessions_.remove(hostId);
}

void ViewedSessions::forgetSession(const QString& hostId, const QString& sessionId) {
    if (find(hostId, sessionId) != nullptr) sessions_.remove(hostId);
}

std::optional<QString> ViewedSessions::sessionIdFor(const QString& hostId) const {
    const auto session = sessions_.constFind(hostId);
    if (session == sessions_.cend()) return std::nullopt;
    return session->id;
}

// The pointer leads into the map, so it must not be kept across a change to the map.
ViewedSessions::Session* ViewedSessions::find(const QString& hostId, const QString& sessionId) {
    const auto session = sessions_.find(hostId);
    return session == sessions_.end() || session->id != sessionId ? nullptr : &*session;
}

void ViewedSessions::markLeft(const QString& hostId, const QString& sessionId) {
    if (Session* session = find(hostId, sessionId)) session->left = true;
}

void ViewedSessions::markSignalingLost(const QString& hostId, const QString& sessionId,
                                       std::chrono::steady_clock::time_point now) {
    Session* session = find(hostId, sessionId);
    // Losses at 0 s and 15 s still count from 0 s, so repeated reports do not extend the window.
    if (session != nullptr && !session->signalingLostAt) session->signalingLostAt = now;
}

void ViewedSessions::markRouteReady(const QString& hostId, const QString& sessionId) {
    if (Session* session = find(hostId, sessionId)) session->signalingLostAt.reset();
}

bool ViewedSessions::holdsAny(std::chrono::steady_clock::time_point now) const {
    return std::ranges::any_of(sessions_, [now](const Session& session) {
        // The comparison is strict: a session lost exactly 20 s ago is no longer held.
        return !session.left && (!session.signalingLostAt || now - *session.signalingLostAt < kSignalingRecoveryLimit);
    });
}

}  // namespace lumaris::app
