/*
 * Issues, checks and spends launch admissions, and constructs the guard. Issuing files a pending
 * launch under the SHA-256 digest of its token, so the books hold no token text; checking and
 * consuming hash the presented token and look that digest up. Consuming swaps the pending entry
 * for an active session under one hold of the state lock, so a token cannot open two sessions.
 * Expiry is tracked on both the monotonic and the wall clock.
 */
#include <algorithm>
#include <array>

#include "gamestream/random_bytes.hpp"
#include "gamestream_session_guard/session_guard.hpp"

namespace lumaris::service {

namespace {

using GuardError = GameStreamSessionGuardError;
using GuardErrorKind = GameStreamSessionGuardError::Kind;

// Bounds the redraws after a collision, so a source that keeps repeating itself ends in an error
// instead of an endless loop under the state lock.
constexpr int kMaxDraws = 16;

std::span<const std::uint8_t> guard_text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same_pair(const PendingLaunch& launch, std::string_view host_id, std::string_view viewer_id) {
    return launch.host_id == host_id && launch.viewer_id == viewer_id;
}

// Gives nullopt where plain subtraction would overflow, which is undefined for signed ticks. The
// expiry comes from the caller and may lie near the end of the range, such as time_point::min().
template <typename Rep, typename Period>
std::optional<std::chrono::duration<Rep, Period>> checked_difference(std::chrono::duration<Rep, Period> a,
                                                                     std::chrono::duration<Rep, Period> b) {
    Rep difference{};
    if (__builtin_sub_overflow(a.count(), b.count(), &difference)) return std::nullopt;
    return std::chrono::duration<Rep, Period>(difference);
}

}  // namespace

// The constructor is private, so std::make_shared could not reach it.
std::shared_ptr<GameStreamSessionGuard> GameStreamSessionGuard::with_limits(
    std::shared_ptr<GameStreamSessionInputReset> backend, Environment environment) {
    return std::shared_ptr<GameStreamSessionGuard>(
        new GameStreamSessionGuard(std::move(backend), std::move(environment)));
}

// Empty environment members are replaced here, so the other methods use the clock and the random
// source without testing them.
GameStreamSessionGuard::GameStreamSessionGuard(std::shared_ptr<GameStreamSessionInputReset> backend,
                                               Environment environment)
    : backend_(std::move(backend)),
      clock_(environment.clock ? std::move(environment.clock) : system_clock()),
      random_(environment.random ? std::move(environment.random) : RandomSource(random_bytes)) {}

// Keeps at most one admission per pair. The token text leaves only in the result; a caller that
// loses it has to ask for a new one, since the books keep just the digest.
std::expected<GameStreamSessionGuard::LaunchAdmission, GuardError> GameStreamSessionGuard::issue_launch_admission(
    std::string_view host_id, std::string_view viewer_id, std::chrono::system_clock::time_point expires_at) {
    if (!is_valid_gamestream_identifier(host_id) || !is_valid_gamestream_identifier(viewer_id)) {
        return std::unexpected(GuardError::of(GuardErrorKind::InvalidIdentity));
    }
    const auto wall_now = clock_->wall_now();
    const auto monotonic_now = clock_->monotonic_now();
    const auto remaining = checked_difference(expires_at.time_since_epoch(), wall_now.time_since_epoch());
    // Both limits are inclusive: exactly 1 ms or 300 s ahead passes, while an expiry equal to the
    // present or in the past is refused.
    if (!remaining || *remaining < kMinExpiry || *remaining > kMaxExpiry) {
        return std::unexpected(GuardError::of(GuardErrorKind::InvalidExpiry));
    }
    // Rounds down, so the reported expiry is not later than the requested one: 1000.9 ms becomes
    // 1000.
    const auto expires_at_ms = std::chrono::floor<std::chrono::milliseconds>(expires_at.time_since_epoch()).count();
    std::chrono::steady_clock::rep deadline_ticks{};
    // Carries the remaining time over to the steady clock, so a later change of the wall clock
    // does not move this deadline. With 60 s remaining, the deadline is the current monotonic time
    // plus 60 s.
    if (__builtin_add_overflow(monotonic_now.time_since_epoch().count(),
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(*remaining).count(),
                               &deadline_ticks)) {
        return std::unexpected(GuardError::of(GuardErrorKind::InvalidExpiry));
    }
    const std::chrono::steady_clock::time_point deadline{std::chrono::steady_clock::duration(deadline_ticks)};

    auto state = state_.lock();
    if (!state) return std::unexpected(GuardError::of(GuardErrorKind::StateUnavailable));
    // Expired launches go before the count, so they do not take up places in the registry.
    purge_expired_pending((*state)->pending, monotonic_now, wall_now);
    // Also before the count: with 8 pending, one of them for this pair, 7 remain and the new one
    // fits. A failure after this step leaves the pair without an admission.
    std::erase_if((*state)->pending, [&](const auto& entry) { return same_pair(entry.second, host_id, viewer_id); });
    if ((*state)->pending.size() >= kMaxPending)
        return std::unexpected(GuardError::of(GuardErrorKind::PendingRegistryFull));

    for (int draw = 0; draw < kMaxDraws; ++draw) {
        auto token = generate_launch_token();
        if (!token) return std::unexpected(token.error());
        const auto digest = sha256(guard_text_bytes(token->expose_secret()));
        // emplace would keep the existing entry, and the new token would then stand for someone
        // else's launch.
        if ((*state)->pending.contains(digest)) continue;
        (*state)->pending.emplace(digest, PendingLaunch{.host_id = std::string(host_id),
                                                        .viewer_id = std::string(viewer_id),
                                                        .deadline = deadline,
                                                        .expires_at_ms = expires_at_ms});
        return LaunchAdmission{.token = std::move(*token), .expires_at_ms = expires_at_ms};
    }
    return std::unexpected(GuardError::of(GuardErrorKind::RandomUnavailable));
}

// A malformed, unknown or expired token, or one issued to another pair, answers false. Errors are
// kept for invalid identifiers and a state that cannot be locked.
std::expected<bool, GuardError> GameStreamSessionGuard::launch_admission_is_valid(std::string_view host_id,
                                                                                  std::string_view viewer_id,
                                                                                  std::string_view token) {
    const auto monotonic_now = clock_->monotonic_now();
    const auto wall_now = clock_->wall_now();
    if (!is_valid_gamestream_identifier(host_id) || !is_valid_gamestream_identifier(viewer_id)) {
        return std::unexpected(GuardError::of(GuardErrorKind::InvalidIdentity));
    }
    if (!is_well_formed_launch_token(token)) return false;
    const auto digest = sha256(guard_text_bytes(token));
    auto state = state_.lock();
    if (!state) return std::unexpected(GuardError::of(GuardErrorKind::StateUnavailable));
    // What the purge leaves is usable at this instant.
    purge_expired_pending((*state)->pending, monotonic_now, wall_now);
    const auto found = (*state)->pending.find(digest);
    return found != (*state)->pending.end() && same_pair(found->second, host_id, viewer_id);
}

// Judges expiry by the times passed in, not by the guard's clock. A token that is malformed,
// unknown, expired or issued to another pair gets the same AdmissionRejected, so the caller cannot
// tell these cases apart.
std::expected<GameStreamSessionGuard::Capability, GuardError> GameStreamSessionGuard::consume_launch_at(
    std::string_view host_id, std::string_view viewer_id, std::string_view token,
    std::optional<boost::asio::ip::address> origin, std::chrono::steady_clock::time_point monotonic_now,
    std::chrono::system_clock::time_point wall_now) {
    if (!is_valid_gamestream_identifier(host_id) || !is_valid_gamestream_identifier(viewer_id)) {
        return std::unexpected(GuardError::of(GuardErrorKind::InvalidIdentity));
    }
    if (!is_well_formed_launch_token(token)) return std::unexpected(GuardError::of(GuardErrorKind::AdmissionRejected));
    // bind_udp_peer refuses an unspecified source, so a session fixed to such an address could not
    // bind a channel.
    if (origin && origin->is_unspecified()) return std::unexpected(GuardError::of(GuardErrorKind::AdmissionRejected));
    const auto digest = sha256(guard_text_bytes(token));

    auto state = state_.lock();
    if (!state) return std::unexpected(GuardError::of(GuardErrorKind::StateUnavailable));
    auto& books = **state;
    const auto found = books.pending.find(digest);
    if (found == books.pending.end() || !same_pair(found->second, host_id, viewer_id) ||
        !launch_is_usable(found->second, monotonic_now, wall_now)) {
        // Purging may erase the entry that the iterator points to, so it happens only on this
        // path, where the iterator is no longer used.
        purge_expired_pending(books.pending, monotonic_now, wall_now);
        return std::unexpected(GuardError::of(GuardErrorKind::AdmissionRejected));
    }
    // The admission stays pending: it can be used once a session has ended, until it expires.
    if (books.active.size() >= kMaxActive) return std::unexpected(GuardError::of(GuardErrorKind::ActiveRegistryFull));
    // Drawn before anything moves out of the pending entry: if randomness fails, the admission is
    // still whole and can be tried again.
    auto identity = generate_session_identity(books);
    if (!identity) return std::unexpected(identity.error());

    auto capability = std::make_shared<GameStreamSessionCapability>();
    capability->secret = identity->secret;
    capability->session_id = identity->session_id;
    // The session records only the digest of the capability's secret; the secret itself goes to
    // the holder. An unknown origin leaves the peer address empty until the first control packet
    // source is bound.
    ActiveSession session{.host_id = std::move(found->second.host_id),
                          .viewer_id = std::move(found->second.viewer_id),
                          .input_open = std::make_shared<InputOpenFlag>(true),
                          .capability_digest = sha256(capability->secret.span()),
                          .peer_ip = origin};
    // The entry's names were moved out above, so it must not stay in the map. From here on the
    // token is spent.
    books.pending.erase(found);
    books.active.emplace(identity->session_id, std::move(session));
    return capability;
}

// Must run with the state locked until the id is entered in the active map; otherwise two launches
// could settle on the same id.
std::expected<GameStreamSessionGuard::SessionIdentity, GuardError> GameStreamSessionGuard::generate_session_identity(
    const GuardState& state) const {
    for (int round = 0; round < kMaxDraws; ++round) {
        std::array<std::uint8_t, 4> id_bytes{};
        SessionIdentity identity;
        if (!random_(id_bytes) || !random_(identity.secret.mutable_span())) {
            return std::unexpected(GuardError::of(GuardErrorKind::RandomUnavailable));
        }
        // Reads the bytes with the most significant first: 0, 0, 1, 2 gives 1 * 256 + 2 = 258.
        identity.session_id = (GameStreamSessionId{id_bytes[0]} << 24) | (GameStreamSessionId{id_bytes[1]} << 16) |
                              (GameStreamSessionId{id_bytes[2]} << 8) | GameStreamSessionId{id_bytes[3]};
        // Zero is what an unset session id holds, so it is not handed out. An id still owed an
        // input reset is skipped too, because the late reset of the old session would hit the new
        // one.
        if (identity.session_id == 0 || state.active.contains(identity.session_id) ||
            state.input_reset_owed.contains(identity.session_id)) {
            continue;
        }
        return identity;
    }
    return std::unexpected(GuardError::of(GuardErrorKind::RandomUnavailable));
}

// Folds whatever error the random source gave into RandomUnavailable, so callers handle a single
// kind.
std::expected<GameStreamLaunchToken, GuardError> GameStreamSessionGuard::generate_launch_token() const {
    auto token = GameStreamLaunchToken::generate(random_);
    if (!token) return std::unexpected(GuardError::of(GuardErrorKind::RandomUnavailable));
    return std::move(*token);
}

}  // namespace lumaris::service
