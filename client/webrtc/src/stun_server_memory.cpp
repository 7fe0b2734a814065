#include "stun_server_memory.hpp"

#include <algorithm>
#include <utility>

namespace lumaris::webrtc {

StunServerMemory::~StunServerMemory() {
    std::vector<std::unique_ptr<StunServerChoice>> probes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->probe) probes.push_back(std::move(entry->probe));
        }
    }
    // Outside the lock: a probe that ends now reports to its entry, which takes it.
    probes.clear();
}

StunServerMemory::Servers& StunServerMemory::settled(const std::vector<StunServer>& servers) {
    auto entry = std::ranges::find_if(entries_, [&](const auto& known) { return known->servers == servers; });
    if (entry == entries_.end()) {
        entry = entries_.insert(entries_.end(), std::make_unique<Servers>(Servers{.servers = servers}));
    }
    // Its thread reported under this lock and has nothing left that needs it: joined at once.
    if ((*entry)->probeEnded) (*entry)->probe.reset();
    return **entry;
}

void StunServerMemory::ended(Servers& entry, const StunOutcome& outcome) {
    std::vector<Answered> waiting;
    {
        std::lock_guard lock(mutex_);
        entry.outcome = outcome;
        entry.probeEnded = true;
        waiting = std::exchange(entry.waiting, {});
    }
    for (const Answered& answered : waiting) answered(outcome);
}

std::optional<StunOutcome> StunServerMemory::known(const std::vector<StunServer>& servers) {
    std::lock_guard lock(mutex_);
    return settled(servers).outcome;
}

void StunServerMemory::ask(const std::vector<StunServer>& servers, Answered answered) {
    std::lock_guard lock(mutex_);
    Servers& entry = settled(servers);
    if (!entry.probe) {
        entry.probeEnded = false;
        // Its report waits for this lock, so `answered` below is among those it answers.
        entry.probe = std::make_unique<StunServerChoice>(
            servers, policy_, [this, &entry](const StunOutcome& outcome) { ended(entry, outcome); });
    }
    if (answered) entry.waiting.push_back(std::move(answered));
}

}  // namespace lumaris::webrtc
