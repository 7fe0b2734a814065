/*
 * Ties cached server information to an epoch, so a slow read that finishes after a rebind cannot
 * refill the cache.
 */
#include "gamestream/gamestream_capability_epoch_cache.hpp"

namespace lumaris::app {

qint64 GameStreamCapabilityEpochCache::rebind() {
    cached_.reset();
    return ++epoch_;
}

bool GameStreamCapabilityEpochCache::publish(qint64 epoch, ServerInfo value) {
    if (epoch != epoch_) return false;
    cached_ = std::move(value);
    return true;
}

}  // namespace lumaris::app
