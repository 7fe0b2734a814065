/*
 * Looks up viewer sessions by host id, building one when the map slot is still null.
 */
#include "session/remote_session_provider.hpp"

namespace lumaris::app {

RemoteSessionNotifier& RemoteSessionProvider::notifierFor(const QString& hostId) {
    // operator[] inserts a null entry for an unknown host; the check below fills it.
    auto& notifier = notifiers_[hostId];
    if (!notifier) notifier = std::make_unique<RemoteSessionNotifier>(services_, hostId);
    return *notifier;
}

void RemoteSessionProvider::release(const QString& hostId) {
    notifiers_.erase(hostId);
}

}  // namespace lumaris::app
