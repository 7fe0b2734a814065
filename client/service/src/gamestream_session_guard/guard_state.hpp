#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "gamestream_session_guard/session_types.hpp"
#include "poisoning_mutex.hpp"
#include "sha256.hpp"

// The books of the session guard. Reached through GameStreamSessionGuard::lock_state only.
namespace lumaris::service {

// An issued, not yet used launch admission.
struct PendingLaunch {
    std::string host_id;
    std::string viewer_id;
    std::chrono::steady_clock::time_point deadline;
    std::int64_t expires_at_ms = 0;  // wall-clock milliseconds since the Unix epoch
};

// Usable while the monotonic now is before the deadline and the wall-clock now, in whole
// milliseconds since the epoch, is below the expiry. A wall clock before the epoch is never usable.
bool launch_is_usable(const PendingLaunch& launch, std::chrono::steady_clock::time_point monotonic_now,
                      std::chrono::system_clock::time_point wall_now);

// True while the session may hold injected input; cleared by the session's input reset. The
// input path holds this lock across an injection so that a reset cannot interleave.
using InputOpenFlag = PoisoningMutex<bool>;

struct ActiveSession {
    std::string host_id;
    std::string viewer_id;
    std::optional<boost::asio::ip::udp::endpoint> video_peer;
    std::optional<boost::asio::ip::udp::endpoint> audio_peer;
    std::optional<boost::asio::ip::udp::endpoint> control_peer;
    std::shared_ptr<InputOpenFlag> input_open;
    Sha256Digest capability_digest{};
    // The one address that all of the session's UDP sources must come from.
    std::optional<boost::asio::ip::address> peer_ip;
};

// Token digests are digests of random tokens: their leading bytes hash well enough.
struct DigestHash {
    std::size_t operator()(const Sha256Digest& digest) const {
        std::size_t value = 0;
        std::memcpy(&value, digest.data(), sizeof(value));
        return value;
    }
};

struct DigestEqual {
    bool operator()(const Sha256Digest& a, const Sha256Digest& b) const { return digests_equal(a, b); }
};

using PendingLaunches = std::unordered_map<Sha256Digest, PendingLaunch, DigestHash, DigestEqual>;

struct GuardState {
    // Keyed by the SHA-256 of the token's text: the token itself is never stored.
    PendingLaunches pending;
    std::unordered_map<GameStreamSessionId, ActiveSession> active;
    // Removed sessions whose injected input is not reset yet; their ids are not reissued.
    std::unordered_set<GameStreamSessionId> input_reset_owed;
};

// Removes every admission that is no longer usable.
void purge_expired_pending(PendingLaunches& pending, std::chrono::steady_clock::time_point monotonic_now,
                           std::chrono::system_clock::time_point wall_now);

}  // namespace lumaris::service
