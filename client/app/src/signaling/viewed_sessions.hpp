#pragma once

#include <QMap>
#include <QString>

#include <chrono>
#include <optional>

namespace lumaris::app {

// The sessions in which this program views another host, one per host client id, as accepted
// `ConnectionResponse`s named them, with what tells that the viewer no longer holds one: it asked
// the service to end it, or the host's signaling has been lost for longer than any viewer waits
// for it to come back.
class ViewedSessions {
public:
    // The longest recovery window a viewer gives a host whose signaling was lost (the one the
    // service manages); past it the viewer has let the session go.
    static constexpr std::chrono::seconds kSignalingRecoveryLimit{20};

    // A new acceptance replaces whatever the host had.
    void accept(const QString& hostId, const QString& sessionId);
    void forget(const QString& hostId);
    // Forgets the host's session only when it is `sessionId`.
    void forgetSession(const QString& hostId, const QString& sessionId);
    std::optional<QString> sessionIdFor(const QString& hostId) const;

    void markLeft(const QString& hostId, const QString& sessionId);
    // The host's signaling went away with the session still recoverable; only the first loss
    // counts until the route is ready again.
    void markSignalingLost(const QString& hostId, const QString& sessionId, std::chrono::steady_clock::time_point now);
    void markRouteReady(const QString& hostId, const QString& sessionId);

    // Whether a session is still held: neither left nor lost past the recovery limit.
    bool holdsAny(std::chrono::steady_clock::time_point now) const;
    void clear() { sessions_.clear(); }

private:
    struct Session {
        QString id;
        bool left = false;
        std::optional<std::chrono::steady_clock::time_point> signalingLostAt;
    };
    Session* find(const QString& hostId, const QString& sessionId);

    QMap<QString, Session> sessions_;  // host client id -> its accepted session
};

}  // namespace lumaris::app
