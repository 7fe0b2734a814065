#pragma once

// libnice asks a single STUN server for reflexive candidates. Of the servers a configuration
// lists, the engine gives it the first that answers a Binding request, probing them all at once
// on threads of their own; what a probe found is remembered for the connections after it
// (stun_server_memory.hpp). Internal.

#include "peer_connection_configuration.hpp"
#include "stun_probe_policy.hpp"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace lumaris::webrtc {

// Blocking, bounded by the policy's limit: the server that answers first, named by the address
// that answered; nothing when none does in time or `cancellable` is cancelled.
std::optional<StunServer> firstAnsweringStunServer(const std::vector<StunServer>& servers,
                                                   const StunProbePolicy& policy, GCancellable* cancellable);

// Runs one choice on its own thread, which hands `ended` the outcome. Dropping it cancels the
// probe and waits for its threads, which leave at once, `ended` having had the outcome of none.
class StunServerChoice {
public:
    using Ended = std::function<void(const std::optional<StunServer>&)>;
    StunServerChoice(std::vector<StunServer> servers, StunProbePolicy policy, Ended ended);
    ~StunServerChoice();
    StunServerChoice(const StunServerChoice&) = delete;
    StunServerChoice& operator=(const StunServerChoice&) = delete;

private:
    std::unique_ptr<GCancellable, void (*)(gpointer)> cancellable_;
    std::thread thread_;
};

}  // namespace lumaris::webrtc
