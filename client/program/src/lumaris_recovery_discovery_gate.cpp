/*
 * Matches late answers to the step that asked for them. Each gate holds a number and the values it
 * was armed with; a claim must present them all, and succeeding empties the gate, so an answer and
 * its timeout cannot both act. Zero as the active number means idle. The discovery and retry gates
 * can be armed again over an older attempt, while the start gate refuses until it has been
 * emptied.
 */
#include "lumaris_recovery_discovery_gate.hpp"

#include <limits>

namespace lumaris::program {
namespace {

std::uint64_t advance(std::uint64_t& counter) {
    // Zero is skipped because it marks an idle gate.
    counter = counter == std::numeric_limits<std::uint64_t>::max() ? 1 : counter + 1;
    return counter;
}

}  // namespace

std::uint64_t LumarisRecoveryDiscoveryGate::armDiscovery(std::uint64_t generation, std::uint64_t token) {
    // Replaces an attempt still open: after attempts 1 and 2 are armed, a claim with 1 fails,
    // while 2 with its own generation and token succeeds.
    active_attempt = advance(next_attempt);
    capture_generation = generation;
    health_token = token;
    return active_attempt;
}

bool LumarisRecoveryDiscoveryGate::claimDiscovery(std::uint64_t attempt, std::uint64_t generation,
                                                  std::uint64_t token) {
    // Without the test for 0, a claim of three zeros would match an idle gate.
    if (attempt == 0 || attempt != active_attempt || generation != capture_generation || token != health_token) {
        return false;
    }
    active_attempt = capture_generation = health_token = 0;
    active_start_attempt = start_generation = start_health_token = 0;
    return true;
}

std::optional<std::uint64_t> LumarisRecoveryDiscoveryGate::armStart(std::uint64_t generation, std::uint64_t token) {
    if (active_start_attempt != 0 || generation == 0 || token == 0) return std::nullopt;
    active_start_attempt = advance(next_start_attempt);
    start_generation = generation;
    start_health_token = token;
    return active_start_attempt;
}

bool LumarisRecoveryDiscoveryGate::claimStart(std::uint64_t attempt, std::uint64_t generation, std::uint64_t token) {
    if (attempt == 0 || attempt != active_start_attempt || generation != start_generation ||
        token != start_health_token) {
        return false;
    }
    active_start_attempt = start_generation = start_health_token = 0;
    return true;
}

std::uint64_t LumarisRecoveryDiscoveryGate::armDeferred(std::uint64_t generation) {
    active_deferred_retry = advance(next_deferred_retry);
    deferred_generation = generation;
    return active_deferred_retry;
}

bool LumarisRecoveryDiscoveryGate::claimDeferred(std::uint64_t retry, std::uint64_t generation) {
    if (retry == 0 || retry != active_deferred_retry || generation != deferred_generation) return false;
    active_deferred_retry = deferred_generation = 0;
    return true;
}

void LumarisRecoveryDiscoveryGate::clearActive() {
    // If 7 was the last number given, a claim with 7 now fails and the next arm gives 8.
    active_attempt = capture_generation = health_token = 0;
    active_start_attempt = start_generation = start_health_token = 0;
    active_deferred_retry = deferred_generation = 0;
}

}  // namespace lumaris::program
