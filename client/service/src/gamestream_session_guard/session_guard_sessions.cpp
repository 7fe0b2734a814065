/*
 * Authorizes active sessions, ties their UDP channels to a peer address and ends them. Ending has
 * two phases. Under the state lock the session leaves the active map and its id is marked as owed
 * an input reset; once that lock is released, reset_input_sessions closes the input flag, calls
 * the backend and clears the mark. Stopping one session, stopping all and revoking a viewer share
 * this path.
 */
#include <vector>

#include "gamestream_session_guard/session_guard.hpp"

namespace lumaris::service {

namespace {

using GuardError = GameStreamSessionGuardError;
using GuardErrorKind = GameStreamSessionGuardError::Kind;
using boost::asio::ip::udp;

// Returns a reference so that bind_udp_peer can compare and overwrite the stored endpoint in
// place. Control leaves the switch for the last return, which gives every path a result.
std::optional<udp::endpoint>& channel_slot(ActiveSession& session, GameStreamUdpChannel channel) {
    switch (channel) {
        case GameStreamUdpChannel::Video:
            return session.video_peer;
        case GameStreamUdpChannel::Audio:
            return session.audio_peer;
        case GameStreamUdpChannel::Control:
            break;
    }
    return session.control_peer;
}

}  // namespace

// Moves the lock out to the caller, so the state stays locked for as long as the returned value
// lives.
std::expected<PoisoningLock<GuardState>, GuardError> GameStreamSessionGuard::lock_state() {
    auto state = state_.lock();
    if (!state) return std::unexpected(GuardError::of(GuardErrorKind::StateUnavailable));
    return std::move(*state);
}

// The pointer refers into the active map, so it may be used only while the state stays locked and
// the session is not erased.
std::expected<ActiveSession*, GuardError> GameStreamSessionGuard::authorize_session(
    GuardState& state, const GameStreamSessionCapability& capability, GameStreamSessionId session_id) {
    if (session_id != capability.session_id) return std::unexpected(GuardError::of(GuardErrorKind::SelectorMismatch));
    const auto found = state.active.find(session_id);
    // An id that is not active and a secret that does not match answer the same SessionInactive.
    if (found == state.active.end() ||
        !digests_equal(sha256(capability.secret.span()), found->second.capability_digest)) {
        return std::unexpected(GuardError::of(GuardErrorKind::SessionInactive));
    }
    return &found->second;
}

std::expected<std::optional<udp::endpoint>, GuardError> GameStreamSessionGuard::udp_peer(
    const GameStreamSessionCapability& capability, GameStreamSessionId session_id) {
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    auto session = authorize_session(**state, capability, session_id);
    if (!session) return std::unexpected(session.error());
    // Empty, and still a success, until the control channel has been bound.
    return (*session)->control_peer;
}

// Control has to be bound first; video and audio are then accepted only from the same IP address.
// Ports are not compared, so channels may use different ones and a channel may move to another
// port.
std::expected<GameStreamUdpPeerBinding, GuardError> GameStreamSessionGuard::bind_udp_peer(
    const GameStreamSessionCapability& capability, GameStreamSessionId session_id, GameStreamUdpChannel channel,
    const udp::endpoint& source) {
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    auto authorized = authorize_session(**state, capability, session_id);
    if (!authorized) return std::unexpected(authorized.error());
    ActiveSession& session = **authorized;

    const auto source_ip = source.address();
    if (source_ip.is_unspecified()) return std::unexpected(GuardError::of(GuardErrorKind::SourceMismatch));
    if (channel == GameStreamUdpChannel::Control) {
        // A launch relayed through signaling carries no origin: the first control source fixes it.
        if (!session.peer_ip) {
            // Fixed for the rest of the session: later sources on any channel are measured against
            // it.
            session.peer_ip = source_ip;
        } else if (*session.peer_ip != source_ip) {
            return std::unexpected(GuardError::of(GuardErrorKind::SourceMismatch));
        }
    } else {
        // Knowing the launch origin is not enough for media; a control endpoint must be bound as
        // well.
        if (!session.control_peer || !session.peer_ip)
            return std::unexpected(GuardError::of(GuardErrorKind::ControlPeerUnbound));
        if (*session.peer_ip != source_ip) return std::unexpected(GuardError::of(GuardErrorKind::SourceMismatch));
    }

    auto& slot = channel_slot(session, channel);
    // Has to be worked out before the slot is overwritten. From one address, port 5000 gives
    // NewlyBound, port 5000 again Unchanged, and then port 5001 Rebound.
    const auto binding = !slot             ? GameStreamUdpPeerBinding::NewlyBound
                         : *slot == source ? GameStreamUdpPeerBinding::Unchanged
                                           : GameStreamUdpPeerBinding::Rebound;
    slot = source;
    return binding;
}

// An error from the reset does not undo the stop: the session has already left the active map, so
// calling again with the same capability answers false.
std::expected<bool, GuardError> GameStreamSessionGuard::stop_session(const GameStreamSessionCapability& capability) {
    std::vector<InputResetEntry> stopped;
    {
        auto state = lock_state();
        if (!state) return std::unexpected(state.error());
        auto& books = **state;
        const auto found = books.active.find(capability.session_id);
        if (found == books.active.end() ||
            !digests_equal(sha256(capability.secret.span()), found->second.capability_digest)) {
            return false;
        }
        // The copied shared pointer keeps the input flag alive after the session is erased. The
        // copy and the owed mark both read the entry, so they come before the erase.
        stopped.emplace_back(found->first, found->second.input_open);
        books.input_reset_owed.insert(found->first);
        books.active.erase(found);
    }
    // Called outside the block above because it locks the state again, and because an input flag
    // must be taken before the state.
    auto reset = reset_input_sessions(stopped);
    if (!reset) return std::unexpected(reset.error());
    return true;
}

// Works through every entry even after a failure, so one stuck session does not leave the others'
// keys held down.
std::expected<void, GuardError> GameStreamSessionGuard::reset_input_sessions(
    std::span<const InputResetEntry> sessions) {
    std::optional<GuardError> first_failure;
    const auto remember = [&](GuardError error) {
        if (!first_failure) first_failure = std::move(error);
    };
    for (const auto& [session_id, input_open] : sessions) {
        // Held through the backend call: whoever waits for this flag meanwhile finds it closed
        // once the reset is over. If the lock fails, the backend is not called and the id stays
        // owed.
        auto flag = input_open->lock();
        if (!flag) {
            remember(GuardError::of(GuardErrorKind::StateUnavailable));
            continue;
        }
        **flag = false;
        if (auto reset = backend_->reset_input_for_session(session_id); !reset) {
            remember(GuardError::backend(reset.error()));
        }
        // The id stays owed only while the guard cannot record the reset.
        if (auto state = state_.lock()) {
            (*state)->input_reset_owed.erase(session_id);
        } else {
            remember(GuardError::of(GuardErrorKind::StateUnavailable));
        }
    }
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

// Withdraws pending admissions along with the sessions, so a token issued earlier cannot launch
// afterwards. With 2 pending and 3 active, the outcome counts 2 and 3.
std::expected<GameStreamSessionGuard::StopAllOutcome, GuardError> GameStreamSessionGuard::stop_all() {
    std::vector<InputResetEntry> stopped;
    StopAllOutcome outcome;
    {
        auto state = lock_state();
        if (!state) return std::unexpected(state.error());
        auto& books = **state;
        outcome.admissions_withdrawn = books.pending.size();
        books.pending.clear();
        for (auto& [session_id, session] : books.active) {
            stopped.emplace_back(session_id, session.input_open);
            books.input_reset_owed.insert(session_id);
        }
        books.active.clear();
    }
    outcome.sessions_stopped = stopped.size();
    // A failed reset is stored in the outcome and not returned as the error, so the caller still
    // gets the counts.
    outcome.input_reset = reset_input_sessions(stopped);
    return outcome;
}

std::expected<void, GameStreamBackendError> GameStreamSessionGuard::reset_all_input() {
    return backend_->reset_all_input();
}

// Needs no capability: the pair of names alone selects the admissions and sessions. When nothing
// matches, the list stays empty and the call succeeds.
std::expected<void, GuardError> GameStreamSessionGuard::revoke_viewer(std::string_view host_id,
                                                                      std::string_view viewer_id) {
    if (!is_valid_gamestream_identifier(host_id) || !is_valid_gamestream_identifier(viewer_id)) {
        return std::unexpected(GuardError::of(GuardErrorKind::InvalidIdentity));
    }
    std::vector<InputResetEntry> revoked;
    {
        auto state = lock_state();
        if (!state) return std::unexpected(state.error());
        auto& books = **state;
        std::erase_if(books.pending, [&](const auto& entry) {
            return entry.second.host_id == host_id && entry.second.viewer_id == viewer_id;
        });
        for (auto it = books.active.begin(); it != books.active.end();) {
            if (it->second.host_id != host_id || it->second.viewer_id != viewer_id) {
                ++it;
                continue;
            }
            revoked.emplace_back(it->first, it->second.input_open);
            books.input_reset_owed.insert(it->first);
            // erase returns the next element, so the loop advances by itself only past entries it
            // keeps.
            it = books.active.erase(it);
        }
    }
    return reset_input_sessions(revoked);
}

}  // namespace lumaris::service
