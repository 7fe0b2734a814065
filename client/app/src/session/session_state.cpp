/*
 * Names the session statuses as text and derives a new session state from an old one plus a
 * change, leaving the old one untouched.
 */
#include "session/session_state.hpp"

namespace lumaris::app {

QString statusName(SessionStatus status) {
    switch (status) {
        case SessionStatus::Connecting:
            return QStringLiteral("connecting");
        case SessionStatus::Connected:
            return QStringLiteral("connected");
        case SessionStatus::Reconnecting:
            return QStringLiteral("reconnecting");
        case SessionStatus::Disconnected:
            return QStringLiteral("disconnected");
        case SessionStatus::Error:
            return QStringLiteral("error");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

SessionState SessionState::copyWith(const SessionStateChange& change) const {
    SessionState next = *this;
    if (change.status) next.status = *change.status;
    if (change.stats) next.stats = *change.stats;
    // Copied without a check, unlike the other fields: a change that only brings new stats also
    // empties the message.
    next.errorMessage = change.errorMessage;
    if (change.cursorEmbeddedInVideo) next.cursorEmbeddedInVideo = *change.cursorEmbeddedInVideo;
    if (change.remoteInputAvailable) next.remoteInputAvailable = *change.remoteInputAvailable;
    // Clearing wins when a change asks for it and also gives a reason; with neither, the old
    // reason stays.
    if (change.clearRemoteInputUnavailableReason) {
        next.remoteInputUnavailableReason.reset();
    } else if (change.remoteInputUnavailableReason) {
        next.remoteInputUnavailableReason = change.remoteInputUnavailableReason;
    }
    return next;
}

}  // namespace lumaris::app
