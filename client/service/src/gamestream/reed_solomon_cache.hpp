#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gamestream/reed_solomon.hpp"

namespace lumaris::service {

// Built Reed-Solomon codes by (data, parity) shape, shared by everyone who adds parity or repairs
// blocks. Building a code costs far more than using it, and encoded frames wander over a few
// dozen shapes as their sizes vary, so one code per user would be rebuilt for most frames. Holds
// at most `max_entries` codes and `max_bytes` of their tables; the least recently used shape
// leaves first. Safe to use from any thread; the codes it hands out stay valid while held.
class ReedSolomonCodeCache {
public:
    struct Limits {
        std::size_t max_entries = 64;
        std::size_t max_bytes = std::size_t{16} << 20;
    };

    explicit ReedSolomonCodeCache(Limits limits);

    // The process's cache.
    static const std::shared_ptr<ReedSolomonCodeCache>& shared();

    // The code of that shape, built when it is not held; the coder's reason when it cannot be.
    std::expected<std::shared_ptr<const ReedSolomonCode>, std::string> code(std::size_t data_shards,
                                                                            std::size_t parity_shards);

    struct Usage {
        std::size_t entries = 0;
        std::size_t bytes = 0;
        std::size_t builds = 0;  // since the cache was made
    };
    Usage usage() const;

private:
    using Key = std::uint32_t;
    struct Entry {
        Key key;
        std::shared_ptr<const ReedSolomonCode> code;
    };

    void insert_locked(Key key, std::shared_ptr<const ReedSolomonCode> code);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<Key, std::list<Entry>::iterator> by_key_;
    std::size_t bytes_ = 0;
    std::size_t builds_ = 0;
};

}  // namespace lumaris::service
