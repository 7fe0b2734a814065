#pragma once

// What the engine last learned of a list of STUN servers: which of them answered first, or that
// none did. A connection gathers at once with what is known and has the list asked again for the
// connections after it, so that no connection waits for servers that the network does not reach;
// only while nothing is known yet does a connection wait for the answer, within the probe's
// limit. Internal.

#include "peer_connection_configuration.hpp"
#include "stun_probe_policy.hpp"
#include "stun_server_choice.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lumaris::webrtc {

// A probe's outcome: the server that answered first, or nothing when none did.
using StunOutcome = std::optional<StunServer>;

class StunServerMemory {
public:
    explicit StunServerMemory(StunProbePolicy policy) : policy_(policy) {}
    // Cancels the probes still running and waits for their threads, which leave at once.
    ~StunServerMemory();
    StunServerMemory(const StunServerMemory&) = delete;
    StunServerMemory& operator=(const StunServerMemory&) = delete;

    // The outcome of the last probe of `servers` that ended; nothing before the first one has.
    std::optional<StunOutcome> known(const std::vector<StunServer>& servers);
    using Answered = std::function<void(const StunOutcome&)>;
    // Starts asking `servers` unless a probe of them is running; `answered`, if given, gets that
    // probe's outcome on the probe's thread, the outcome of none when the memory goes first.
    void ask(const std::vector<StunServer>& servers, Answered answered = {});

private:
    struct Servers {
        std::vector<StunServer> servers;
        std::optional<StunOutcome> outcome;
        std::vector<Answered> waiting;
        bool probeEnded = false;
        std::unique_ptr<StunServerChoice> probe;
    };

    // Under the lock: the entry of `servers`, a probe that has ended let go of.
    Servers& settled(const std::vector<StunServer>& servers);
    // On the probe's thread.
    void ended(Servers& entry, const StunOutcome& outcome);

    const StunProbePolicy policy_;
    std::mutex mutex_;
    // One entry per configuration that the program uses, a handful, each kept where it is.
    std::vector<std::unique_ptr<Servers>> entries_;
};

}  // namespace lumaris::webrtc
