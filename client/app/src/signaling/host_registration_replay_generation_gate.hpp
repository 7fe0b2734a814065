#pragma once

#include <cstdint>
#include <optional>

namespace lumaris::app {

// Says whether a reconnect must let host mode refresh the GameStream endpoint before the host
// registration is replayed. Armed for the connection after the current one when host mode has
// refreshed the endpoint itself, so that that reconnect does not prepare it again.
class HostRegistrationReplayGenerationGate {
public:
    // The reconnect that follows `currentGeneration` needs no preparation.
    void armNext(std::int64_t currentGeneration) { armed_ = currentGeneration + 1; }
    void clear() { armed_.reset(); }

    // Consumes an arming for `generation` (false) or an older one (true).
    bool shouldPrepare(std::int64_t generation) {
        if (armed_ == generation) {
            armed_.reset();
            return false;
        }
        if (armed_ && *armed_ < generation) armed_.reset();
        return true;
    }

private:
    std::optional<std::int64_t> armed_;
};

}  // namespace lumaris::app
