/*
 * Allows one poll per generation at a time: start refuses a generation that has an entry, and the
 * entry goes when its future finishes.
 */
#include "session/generation_native_poll_registry.hpp"

#include <QCoroFuture>

namespace lumaris::app {

bool GenerationNativePollRegistry::start(std::int64_t generation, QFuture<void> poll) {
    if (entries_->contains(generation)) return false;
    const std::uint64_t serial = nextSerial_++;
    (*entries_)[generation] = serial;
    forgetWhenFinished(entries_, generation, serial, std::move(poll));
    return true;
}

QCoro::Task<> GenerationNativePollRegistry::forgetWhenFinished(std::weak_ptr<Entries> entries, std::int64_t generation,
                                                               std::uint64_t serial, QFuture<void> poll) {
    co_await poll;
    const auto live = entries.lock();
    if (!live) co_return;
    const auto entry = live->find(generation);
    // The serial tells polls of the same generation apart, so an older one that finishes late
    // leaves a newer entry in place.
    if (entry != live->end() && entry->second == serial) live->erase(entry);
}

}  // namespace lumaris::app
