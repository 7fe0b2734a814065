/*
 * Serves the queued commands and purges sessions whose tombstone has run out. A registered session
 * has a record in `sessions_` and a key in `auth_`, and both must come and go together.
 * Registration is answered on the spot, while the removal of a known session passes its reply
 * sender on.
 */
#include "gamestream_control_actor/control_actor_state.hpp"

namespace lumaris::service {

namespace {

using ActorError = PortableGameStreamControlActorError;

}  // namespace

// Null when the id is unknown. The pointer leads into the map's own entry, so it must not be used
// after that session is removed.
ActiveControlSession* ControlActorState::find_session(GameStreamSessionId session_id) {
    const auto found = sessions_.find(session_id);
    return found == sessions_.end() ? nullptr : &found->second;
}

void ControlActorState::handle_command(ControlActorCommand command) {
    if (auto* registration = std::get_if<ControlActorCommand::RegisterSession>(&command.command)) {
        auto registered = register_session(std::move(registration->session));
        std::move(registration->reply).send(std::move(registered));
        return;
    }
    auto& removal = std::get<ControlActorCommand::RemoveSession>(command.command);
    if (!sessions_.contains(removal.session_id)) {
        std::move(removal.reply).send(false);
        return;
    }
    // No answer is sent here: the reply sender goes along, and the caller keeps waiting until it
    // is used or dropped.
    begin_remove(removal.session_id, std::move(removal.reply));
}

// The record goes when this returns, whatever the outcome, and its control secret with it.
std::expected<GameStreamSessionId, ActorError> ControlActorState::register_session(
    PortableGameStreamControlSession record) {
    const auto session_id = record.capability->session_id;
    // An id in `retiring_` is refused like a registered one, so it cannot be taken again before it
    // has left that collection.
    if (sessions_.contains(session_id) || retiring_.contains(session_id)) {
        return std::unexpected(ActorError::already_registered(session_id));
    }
    if (auto cleared =
            clear_peer_cells(*record.video_peer_cell, *record.audio_peer_cell, PeerCellClearing::StopAtFirstFailure);
        !cleared) {
        return std::unexpected(ActorError::peer_cell(cleared.error()));
    }
    // The key goes in after the peer cells are cleared and before the record is stored. A failure
    // in either step returns before the session appears in `sessions_`.
    if (auto registered = auth_.register_key(session_id, record.control_secret); !registered) {
        return std::unexpected(ActorError::auth(registered.error()));
    }
    const auto generation = registration_generation_;
    // When the increment overflows to 0 the counter goes to 1 instead, so wrapping never yields 0,
    // the default generation of a completion.
    registration_generation_ = generation + 1 == 0 ? 1 : generation + 1;
    sessions_.try_emplace(session_id, record, generation, resources_.clock->now());
    return session_id;
}

// Terminated sessions stop answering retransmissions once their tombstone lifetime is over.
ControlActorState::Result ControlActorState::purge_tombstones(ControlActorTime now) {
    // The ids are gathered first, because extracting an entry inside the loop would invalidate the
    // iterator it stands on. With a lifetime of 5s, a session terminated at 10s is picked from 15s
    // onwards.
    std::vector<GameStreamSessionId> expired;
    for (const auto& [session_id, session] : sessions_) {
        if (session.terminated_at && now - *session.terminated_at >= config_.terminated_tombstone_lifetime) {
            expired.push_back(session_id);
        }
    }
    for (const auto session_id : expired) {
        // Extraction takes the session out of the map but keeps its record alive in the node, so
        // the steps below can still use it. If the guard fails, the function returns at once and
        // the ids after this one stay in `sessions_`.
        auto node = sessions_.extract(session_id);
        auto& session = node.mapped();
        session.alive->store(false);
        session.cancellation->send(true);
        auth_.remove_key(session_id);
        if (auto stopped = resources_.guard->stop_session(*session.capability); !stopped) {
            return std::unexpected(ActorError::guard(stopped.error()));
        }
    }
    return {};
}

}  // namespace lumaris::service
