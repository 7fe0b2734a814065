/*
 * Keeps the map of launched sessions in step with the session guard. Each method that uses the map
 * takes the state lock first and holds it across its guard call, so no other caller sees one
 * changed without the other. An entry is added after the guard has accepted the launch token and
 * removed after the guard call has succeeded; a failed guard call leaves the map as it was.
 * Requests that must prove ownership go through session_claim, which checks the query and hashes
 * its token, and then owned_session_id, which looks for the matching entry.
 */
#include <algorithm>
#include <variant>

#include "gamestream_protocol/protocol_core.hpp"

namespace lumaris::service {

namespace {

using ProtocolError = PortableGameStreamProtocolError;
using ProtocolKind = PortableGameStreamProtocolError::Kind;
using GuardKind = GameStreamSessionGuardError::Kind;

// Views the same memory as bytes without copying, so the result is valid only as long as the text.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A relayed origin has no address of its own here; the nullopt is also what commit_launch stores
// for a relayed launch.
std::optional<boost::asio::ip::address> origin_ip(const NvHttpRequestOrigin& origin) {
    if (const auto* direct = std::get_if<NvHttpDirectOrigin>(&origin)) return direct->peer_ip;
    return std::nullopt;
}

}  // namespace

std::expected<CommittedGameStreamSession, ProtocolError> PortableGameStreamProtocolCore::commit_launch(
    PreparedGameStreamLaunch launch) {
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    auto& sessions = (*state)->active_sessions;
    // Checked before the guard is asked, so a second launch by an active viewer is refused without
    // spending its token. The lock stays held until the insertion, so two launches of one viewer
    // cannot both pass.
    for (const auto& [id, session] : sessions) {
        if (session.viewer_id == launch.viewer_id)
            return std::unexpected(ProtocolError::of(ProtocolKind::ViewerAlreadyActive));
    }
    const auto origin = origin_ip(launch.origin);
    auto capability = guard_->consume_launch_at(launch.host_id, launch.viewer_id, launch.launch_token.view(), origin,
                                                clock_->monotonic_now(), clock_->wall_now());
    if (!capability) {
        // A rejected admission gets the protocol's own refusal; other guard failures keep their
        // detail inside a SessionGuard error.
        if (capability.error().kind() == GuardKind::AdmissionRejected) {
            return std::unexpected(ProtocolError::of(ProtocolKind::LaunchNotAuthorized));
        }
        return std::unexpected(ProtocolError::session_guard(capability.error()));
    }
    const GameStreamSessionId session_id = (*capability)->session_id;
    // The capability pointer is copied here and moved into the result below, so the map and the
    // caller share one object, on which the comparison in cleanup_runtime_material relies. An
    // entry still held under the same id is replaced.
    sessions.insert_or_assign(session_id, ActiveProtocolSession{.viewer_id = std::move(launch.viewer_id),
                                                                .capability = *capability,
                                                                .secrets = launch.secrets,
                                                                .token_digest = SecretBytes<32>(launch.token_digest),
                                                                .origin_ip = origin});
    return CommittedGameStreamSession{.options = launch.options,
                                      .capability = std::move(*capability),
                                      .secrets = std::move(launch.secrets),
                                      .stream = launch.stream,
                                      .cursor_in_video = 0,
                                      .session_id = session_id};
}

// Returns nullopt for a missing or badly formed field and for another host's id, without saying
// which. The viewer id in the claim is a view into the query, so the query must outlive the claim.
std::optional<PortableGameStreamProtocolCore::SessionClaim> PortableGameStreamProtocolCore::session_claim(
    const NvHttpQuery& query) const {
    const auto viewer_id = query.find("uniqueid");
    const auto host_id = query.find("hostid");
    const auto token = query.find("launch_token");
    if (!viewer_id || !host_id || !token || !is_valid_gamestream_identifier(*viewer_id) ||
        !is_valid_gamestream_identifier(*host_id) || !is_well_formed_launch_token(*token) ||
        *host_id != config_.host_id) {
        return std::nullopt;
    }
    return SessionClaim{.viewer_id = *viewer_id, .token_digest = SecretBytes<32>(sha256(text_bytes(*token)))};
}

std::optional<GameStreamSessionId> PortableGameStreamProtocolCore::owned_session_id(const ProtocolState& state,
                                                                                    const SessionClaim& claim,
                                                                                    const NvHttpRequestOrigin& origin) {
    const auto* relay = std::get_if<NvHttpRelayOrigin>(&origin);
    // A relayed request may speak only for the viewer that the relay origin names, whatever the
    // query says. This takes the place of the address comparison, which is skipped for relayed
    // requests.
    if (relay && claim.viewer_id != relay->viewer_id) return std::nullopt;
    const auto requester_ip = origin_ip(origin);
    for (const auto& [id, session] : state.active_sessions) {
        if (session.viewer_id != claim.viewer_id) continue;
        if (!(session.token_digest == claim.token_digest)) continue;
        // Addresses of different families never match: a session launched over IPv4 is not
        // cancelled from IPv6, and one launched through the relay only through the relay.
        if (!relay && session.origin_ip != requester_ip) continue;
        return id;
    }
    return std::nullopt;
}

std::expected<bool, ProtocolError> PortableGameStreamProtocolCore::owns_active_session(
    const NvHttpQuery& query, const NvHttpRequestOrigin& origin) {
    // The token is hashed before the lock is taken, which keeps that work out of the locked
    // section. A bad claim is simply "not the owner"; only a failed lock is an error.
    const auto claim = session_claim(query);
    if (!claim) return false;
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    return owned_session_id(**state, *claim, origin).has_value();
}

std::expected<ProtocolSessionRemoval, ProtocolError> PortableGameStreamProtocolCore::cancel_active_session(
    const NvHttpQuery& query, const NvHttpRequestOrigin& origin) {
    const auto claim = session_claim(query);
    // A bad query, an unknown session, a wrong token and a wrong origin all give this same error,
    // so the reply does not tell the caller which check failed.
    if (!claim) return std::unexpected(ProtocolError::of(ProtocolKind::LaunchNotAuthorized));
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    const auto session_id = owned_session_id(**state, *claim, origin);
    if (!session_id) return std::unexpected(ProtocolError::of(ProtocolKind::LaunchNotAuthorized));
    auto& sessions = (*state)->active_sessions;
    // The lookup cannot miss: the id was read from this map under the same lock.
    const auto found = sessions.find(*session_id);
    const auto stopped = guard_->stop_session(*found->second.capability);
    if (!stopped) return std::unexpected(ProtocolError::session_guard(stopped.error()));
    // False is not a guard failure, but nothing was stopped, so the request is refused like a
    // failed claim.
    if (!*stopped) return std::unexpected(ProtocolError::of(ProtocolKind::LaunchNotAuthorized));
    sessions.erase(found);
    return ProtocolSessionRemoval{.session_id = *session_id, .removed = true};
}

std::expected<ProtocolSessionRemoval, ProtocolError> PortableGameStreamProtocolCore::cleanup_runtime_material(
    const RuntimeSessionMaterial& material) {
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    auto& sessions = (*state)->active_sessions;
    const auto found = sessions.find(material.session_id);
    // The id may have been reused by a later session: only this very capability withdraws it.
    if (found == sessions.end() || found->second.capability != material.capability) {
        return ProtocolSessionRemoval{.session_id = material.session_id, .removed = false};
    }
    const auto stopped = guard_->stop_session(*found->second.capability);
    if (!stopped) return std::unexpected(ProtocolError::session_guard(stopped.error()));
    // Unlike a cancel, the clean-up does not look at the guard's yes or no: the entry goes
    // whenever the call itself succeeded.
    sessions.erase(found);
    return ProtocolSessionRemoval{.session_id = material.session_id, .removed = true};
}

std::expected<bool, ProtocolError> PortableGameStreamProtocolCore::viewer_has_active_session(
    std::string_view viewer_id) {
    // The answer can be out of date once the lock is released, so commit_launch makes the same
    // check again under its own lock.
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    return std::ranges::any_of((*state)->active_sessions,
                               [viewer_id](const auto& entry) { return entry.second.viewer_id == viewer_id; });
}

std::expected<void, ProtocolError> PortableGameStreamProtocolCore::revoke_viewer(std::string_view viewer_id) {
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    // The guard goes first: if it fails, the protocol sessions stay listed and the revocation can
    // be tried again. A viewer without protocol sessions is no error for the erasure below.
    if (auto revoked = guard_->revoke_viewer(config_.host_id, viewer_id); !revoked) {
        return std::unexpected(ProtocolError::session_guard(revoked.error()));
    }
    std::erase_if((*state)->active_sessions,
                  [viewer_id](const auto& entry) { return entry.second.viewer_id == viewer_id; });
    return {};
}

std::expected<ProtocolStopCounts, ProtocolError> PortableGameStreamProtocolCore::stop_all() {
    auto state = lock_state();
    if (!state) return std::unexpected(state.error());
    auto guard_stop = guard_->stop_all();
    if (!guard_stop) return std::unexpected(ProtocolError::session_guard(guard_stop.error()));
    // All input goes even when a session's own reset failed.
    const auto backend_reset = guard_->reset_all_input();
    // The guard's stop can succeed as a call and still carry a failed input reset inside its
    // result. That failure is examined only after the reset of all input has been tried, and it is
    // the one reported when both fail. The map is cleared only when neither did.
    if (!guard_stop->input_reset) return std::unexpected(ProtocolError::session_guard(guard_stop->input_reset.error()));
    if (!backend_reset) {
        return std::unexpected(
            ProtocolError::session_guard(GameStreamSessionGuardError::backend(backend_reset.error())));
    }
    (*state)->active_sessions.clear();
    return ProtocolStopCounts{.admissions_withdrawn = guard_stop->admissions_withdrawn,
                              .sessions_stopped = guard_stop->sessions_stopped};
}

}  // namespace lumaris::service
