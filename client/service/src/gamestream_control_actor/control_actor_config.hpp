#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumaris::service {

struct PortableGameStreamControlActorConfig {
    // Bounded command queue: 1 to 1024.
    std::uint64_t command_capacity = 64;
    // Each session's response cache; must cover the replay window of 64 sequences exactly.
    std::uint64_t response_cache_capacity = 64;
    // How long a terminated session keeps answering retransmissions before it is purged.
    std::chrono::nanoseconds terminated_tombstone_lifetime = std::chrono::seconds(5);
    // Soft response budget of one handler operation, grace period of a cancelled one, and
    // the clean-up deadline when the actor ends.
    std::chrono::nanoseconds actor_operation_timeout = std::chrono::seconds(5);
    // A session without an authenticated datagram for this long expires.
    std::chrono::nanoseconds session_lease_timeout = std::chrono::seconds(15);
};

// Why the configuration is refused (a static text), checked in field order.
std::expected<void, std::string_view> validate_control_actor_config(const PortableGameStreamControlActorConfig& config);

// A duration written the way the actor's logs show it: "5s", "1.5s", "100ms", "250µs", "7ns".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace lumaris::service
