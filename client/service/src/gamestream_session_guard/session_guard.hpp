#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "clock.hpp"
#include "gamestream_session_guard/guard_state.hpp"
#include "gamestream_session_guard/launch_token.hpp"
#include "gamestream_session_guard/session_guard_error.hpp"
#include "gamestream_session_guard/session_input_reset.hpp"
#include "gamestream_session_guard/session_types.hpp"
#include "poisoning_mutex.hpp"

namespace lumaris::service {

// Where the guard reads time and draws randomness; tests replace both.
struct GameStreamSessionGuardEnvironment {
    std::shared_ptr<const Clock> clock;  // the system clocks when empty
    RandomSource random;                 // the operating system's when empty
};

// The host's single authority over who may launch a GameStream session and which sessions
// run: one-time launch admissions, active sessions with their capabilities, and the
// addresses each session's UDP channels may be used from. One per running host, shared by
// reference count; every operation may be called from any thread. It never logs: every
// failure goes back to the caller.
//
// Lock order: a session's input-open flag before the guard state; the state lock is held only
// for bookkeeping, never across a backend call.
class GameStreamSessionGuard {
public:
    using Error = GameStreamSessionGuardError;
    using Capability = std::shared_ptr<const GameStreamSessionCapability>;
    using InputResetEntry = std::pair<GameStreamSessionId, std::shared_ptr<InputOpenFlag>>;

    static constexpr std::size_t kMaxPending = 8;
    static constexpr std::size_t kMaxActive = 4;
    static constexpr auto kMinExpiry = std::chrono::milliseconds(1);
    static constexpr auto kMaxExpiry = std::chrono::seconds(300);

    using Environment = GameStreamSessionGuardEnvironment;

    struct LaunchAdmission {
        GameStreamLaunchToken token;
        std::int64_t expires_at_ms = 0;
    };

    static std::shared_ptr<GameStreamSessionGuard> with_limits(std::shared_ptr<GameStreamSessionInputReset> backend,
                                                               Environment environment = {});

    // A new token for the pair, valid until `expires_at` (1 ms to 300 s ahead); replaces the
    // pair's earlier admission.
    std::expected<LaunchAdmission, Error> issue_launch_admission(std::string_view host_id, std::string_view viewer_id,
                                                                 std::chrono::system_clock::time_point expires_at);
    // Whether the token would launch for the pair now; consumes nothing.
    std::expected<bool, Error> launch_admission_is_valid(std::string_view host_id, std::string_view viewer_id,
                                                         std::string_view token);
    // Spends the token and opens a session. `origin` is the requester's IP address, when known;
    // it fixes the address the session's UDP channels must come from.
    std::expected<Capability, Error> consume_launch_at(std::string_view host_id, std::string_view viewer_id,
                                                       std::string_view token,
                                                       std::optional<boost::asio::ip::address> origin,
                                                       std::chrono::steady_clock::time_point monotonic_now,
                                                       std::chrono::system_clock::time_point wall_now);

    std::expected<PoisoningLock<GuardState>, Error> lock_state();
    // With the state locked: the active session that the capability proves, under the selector.
    static std::expected<ActiveSession*, Error> authorize_session(GuardState& state,
                                                                  const GameStreamSessionCapability& capability,
                                                                  GameStreamSessionId session_id);

    std::expected<std::optional<boost::asio::ip::udp::endpoint>, Error> udp_peer(
        const GameStreamSessionCapability& capability, GameStreamSessionId session_id);
    std::expected<GameStreamUdpPeerBinding, Error> bind_udp_peer(const GameStreamSessionCapability& capability,
                                                                 GameStreamSessionId session_id,
                                                                 GameStreamUdpChannel channel,
                                                                 const boost::asio::ip::udp::endpoint& source);

    // False when no session matched the capability.
    std::expected<bool, Error> stop_session(const GameStreamSessionCapability& capability);
    // Runs every entry; answers the first failure.
    std::expected<void, Error> reset_input_sessions(std::span<const InputResetEntry> sessions);
    std::expected<void, Error> stop_all();
    std::expected<void, Error> revoke_viewer(std::string_view host_id, std::string_view viewer_id);

private:
    struct SessionIdentity {
        GameStreamSessionId session_id = 0;
        SecretBytes<32> secret;
    };

    GameStreamSessionGuard(std::shared_ptr<GameStreamSessionInputReset> backend, Environment environment);

    std::expected<SessionIdentity, Error> generate_session_identity(const GuardState& state) const;
    std::expected<GameStreamLaunchToken, Error> generate_launch_token() const;

    std::shared_ptr<GameStreamSessionInputReset> backend_;
    std::shared_ptr<const Clock> clock_;
    RandomSource random_;
    PoisoningMutex<GuardState> state_;
};

}  // namespace lumaris::service
