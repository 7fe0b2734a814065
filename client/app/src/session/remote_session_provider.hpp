#pragma once

#include <QString>

#include <map>
#include <memory>

#include "session/remote_session_notifier.hpp"
#include "session/remote_session_services.hpp"

namespace lumaris::app {

// The family of viewer sessions keyed by host id: the first read for a host creates its session,
// which lives until its key is released or the provider ends. Lives on the UI loop.
class RemoteSessionProvider {
public:
    explicit RemoteSessionProvider(RemoteSessionServices services) : services_(std::move(services)) {}
    // Disposes every session.
    ~RemoteSessionProvider() = default;

    RemoteSessionProvider(const RemoteSessionProvider&) = delete;
    RemoteSessionProvider& operator=(const RemoteSessionProvider&) = delete;

    RemoteSessionNotifier& notifierFor(const QString& hostId);
    // Disposes and forgets the session of `hostId`, if there is one.
    void release(const QString& hostId);

private:
    RemoteSessionServices services_;
    std::map<QString, std::unique_ptr<RemoteSessionNotifier>> notifiers_;
};

}  // namespace lumaris::app
