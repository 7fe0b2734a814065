#pragma once

#include <QString>

#include <cstdint>

#include "host/host_state.hpp"

namespace lumaris::app {

// What the viewer side of host mode reads and asks of the hosting lifecycle and the GameStream
// endpoint publication. UI thread.
class HostLifecycle {
public:
    virtual ~HostLifecycle() = default;

    // Advanced by every start, stop and roll-back.
    virtual std::int64_t lifecycleGeneration() const = 0;
    virtual bool isStopping() const = 0;
    virtual const HostState& hostState() const = 0;
    virtual void publishHostState(HostState state) = 0;

    // The advertised endpoint must be refreshed before it may be offered again.
    virtual bool gameStreamPublicationPending() const = 0;
    // Advanced at every replacement of the registration's cached endpoint.
    virtual std::int64_t cachedEndpointRevision() const = 0;
    // Withdraws the advertised endpoint; a fresh one is published once every viewer has gone.
    virtual void invalidateAdvertisedGameStreamEndpoint() = 0;
    virtual void resumeDeferredGameStreamEndpointRefreshIfIdle() = 0;
    // The session liveness poll forgets what it counted for the viewer.
    virtual void forgetMissingSessions(const QString& viewerId) = 0;
};

}  // namespace lumaris::app
