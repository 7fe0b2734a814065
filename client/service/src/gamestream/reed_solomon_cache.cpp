/*
 * Looks up Reed-Solomon codes by shape and builds those it lacks. The list holds the codes in
 * order of use and the map points into it, so both change together under the mutex. A lookup takes
 * the lock, releases it to build, then takes it again to insert and evict.
 */
#include "gamestream/reed_solomon_cache.hpp"

namespace lumaris::service {

ReedSolomonCodeCache::ReedSolomonCodeCache(Limits limits) : limits_(limits) {}

const std::shared_ptr<ReedSolomonCodeCache>& ReedSolomonCodeCache::shared() {
    static const auto cache = std::make_shared<ReedSolomonCodeCache>(Limits{});
    return cache;
}

std::expected<std::shared_ptr<const ReedSolomonCode>, std::string> ReedSolomonCodeCache::code(
    std::size_t data_shards, std::size_t parity_shards) {
    if (auto refused = ReedSolomonCode::check_shape(data_shards, parity_shards); !refused) {
        return std::unexpected(std::move(refused.error()));
    }
    // The shape check above keeps both counts within 16 bits, so shapes cannot collide: 10+4
    // becomes 10 × 65536 + 4 = 655364.
    const auto key = static_cast<Key>(data_shards << 16 | parity_shards);
    {
        std::lock_guard lock(mutex_);
        if (const auto found = by_key_.find(key); found != by_key_.end()) {
            // Splicing relinks the node without invalidating iterators, so the map entry stays
            // right.
            recent_.splice(recent_.begin(), recent_, found->second);
            return found->second->code;
        }
    }
    // Built outside the lock, so users of other shapes never wait for it.
    auto built = ReedSolomonCode::create(data_shards, parity_shards);
    if (!built) return std::unexpected(std::move(built.error()));
    auto code = std::make_shared<const ReedSolomonCode>(std::move(*built));
    std::lock_guard lock(mutex_);
    ++builds_;
    // Another thread may have inserted this shape meanwhile. Its code is kept and this one
    // dropped, though the build still counts.
    if (const auto found = by_key_.find(key); found != by_key_.end()) return found->second->code;
    insert_locked(key, code);
    return code;
}

void ReedSolomonCodeCache::insert_locked(Key key, std::shared_ptr<const ReedSolomonCode> code) {
    bytes_ += code->memory_bytes();
    recent_.push_front({key, std::move(code)});
    by_key_.emplace(key, recent_.begin());
    // The newest code stays even when it alone is over the limit: its user holds it anyway.
    while (recent_.size() > 1 && (recent_.size() > limits_.max_entries || bytes_ > limits_.max_bytes)) {
        bytes_ -= recent_.back().code->memory_bytes();
        by_key_.erase(recent_.back().key);
        recent_.pop_back();
    }
}

ReedSolomonCodeCache::Usage ReedSolomonCodeCache::usage() const {
    std::lock_guard lock(mutex_);
    return {recent_.size(), bytes_, builds_};
}

}  // namespace lumaris::service
