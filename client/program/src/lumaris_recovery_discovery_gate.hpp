#pragma once

#include <cstdint>
#include <optional>

namespace lumaris::program {

// The numbered gates of a capture recovery: one for the display discovery, one for the stream
// start and one for a retry deferred by the capture-health breaker. Arming a gate gives the step
// a fresh number; its answer or timeout acts only if it can claim the gate with the number,
// generation and token it was armed with, so a late answer never acts on a newer attempt.
// Numbers are never reused: counters wrap to 1, never 0, and clearing keeps them. Not
// synchronised: the capturer holds its lock around every use.
struct LumarisRecoveryDiscoveryGate {
    std::uint64_t next_attempt = 0;
    std::uint64_t active_attempt = 0;
    std::uint64_t capture_generation = 0;
    std::uint64_t health_token = 0;
    std::uint64_t next_start_attempt = 0;
    std::uint64_t active_start_attempt = 0;
    std::uint64_t start_generation = 0;
    std::uint64_t start_health_token = 0;
    std::uint64_t next_deferred_retry = 0;
    std::uint64_t active_deferred_retry = 0;
    std::uint64_t deferred_generation = 0;

    bool discoveryActive() const { return active_attempt != 0; }
    std::uint64_t armDiscovery(std::uint64_t generation, std::uint64_t token);
    // Also ends an awaited stream start.
    bool claimDiscovery(std::uint64_t attempt, std::uint64_t generation, std::uint64_t token);

    // None while a start is awaited, or for generation or token 0.
    std::optional<std::uint64_t> armStart(std::uint64_t generation, std::uint64_t token);
    bool claimStart(std::uint64_t attempt, std::uint64_t generation, std::uint64_t token);

    bool deferredActive() const { return active_deferred_retry != 0; }
    std::uint64_t armDeferred(std::uint64_t generation);
    bool claimDeferred(std::uint64_t retry, std::uint64_t generation);

    // Forgets every armed step; the counters stay.
    void clearActive();
};

}  // namespace lumaris::program
