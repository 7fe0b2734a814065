#pragma once

// libnice asks a single STUN server for reflexive candidates. Of the servers a configuration
// lists, the engine gives it the first that answers a Binding request, probing them in order
// on a thread of its own before gathering starts. Internal.

#include "peer_connection_configuration.hpp"

#include <gio/gio.h>

#include <QFuture>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace lumaris::webrtc {

struct StunProbePolicy {
    std::chrono::milliseconds resolveLimit{1000};
    // Waits after each transmission of the request; each doubles the one before.
    std::chrono::milliseconds firstWait{150};
    int transmissions = 3;
};

// Blocking, bounded by the policy per server: the first server that answers, named by the
// address that answered; nothing when none does or `cancellable` is cancelled.
std::optional<StunServer> firstAnsweringStunServer(const std::vector<StunServer>& servers,
                                                   const StunProbePolicy& policy, GCancellable* cancellable);

// Runs one choice on its own thread. Dropping it cancels the probe and waits for the thread,
// which leaves at once.
class StunServerChoice {
public:
    StunServerChoice(std::vector<StunServer> servers, StunProbePolicy policy = {});
    ~StunServerChoice();
    StunServerChoice(const StunServerChoice&) = delete;
    StunServerChoice& operator=(const StunServerChoice&) = delete;

    QFuture<std::optional<StunServer>> chosen() const { return chosen_; }

private:
    std::unique_ptr<GCancellable, void (*)(gpointer)> cancellable_;
    QFuture<std::optional<StunServer>> chosen_;
    std::thread thread_;
};

}  // namespace lumaris::webrtc
