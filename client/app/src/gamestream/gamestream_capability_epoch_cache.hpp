#pragma once

#include <optional>

#include "gamestream/server_info.hpp"

namespace lumaris::app {

// Server information belongs to the capability it was read under: installing a capability starts
// a new epoch, and a value read under an older epoch is not kept.
class GameStreamCapabilityEpochCache {
public:
    qint64 epoch() const { return epoch_; }
    const std::optional<ServerInfo>& cached() const { return cached_; }

    // Forgets the cached value and answers the new epoch.
    qint64 rebind();
    // Keeps `value` when `epoch` is still current; false (and nothing kept) otherwise.
    bool publish(qint64 epoch, ServerInfo value);

private:
    qint64 epoch_ = 0;
    std::optional<ServerInfo> cached_;
};

}  // namespace lumaris::app
