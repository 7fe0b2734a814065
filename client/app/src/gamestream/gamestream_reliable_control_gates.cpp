/*
 * Tracks by sequence number which heartbeat is in flight and which input is the newest for its
 * target. Both retire() methods compare the sequence first, so the late retirement of an older
 * message cannot release a newer one.
 */
#include "gamestream/gamestream_reliable_control_gates.hpp"

namespace lumaris::app {

bool GameStreamReliableHeartbeatGate::install(std::uint32_t sequence) {
    if (sequence_) return false;
    sequence_ = sequence;
    return true;
}

bool GameStreamReliableHeartbeatGate::retire(std::uint32_t sequence) {
    if (sequence_ != sequence) return false;
    sequence_.reset();
    return true;
}

std::optional<std::uint32_t> GameStreamReliableInputSupersession::install(const QString& target,
                                                                          std::uint32_t sequence) {
    std::optional<std::uint32_t> previous;
    // Read before the write below replaces it; find() leaves a new target without a predecessor,
    // where operator[] would report 0.
    if (const auto found = newest_.find(target); found != newest_.end()) previous = found->second;
    newest_[target] = sequence;
    return previous;
}

bool GameStreamReliableInputSupersession::retire(const QString& target, std::uint32_t sequence) {
    const auto found = newest_.find(target);
    // After install 5 and then 9 for one target, retiring 5 answers false and leaves 9 in place.
    if (found == newest_.end() || found->second != sequence) return false;
    newest_.erase(found);
    return true;
}

bool GameStreamReliableInputSupersession::isNewest(const QString& target, std::uint32_t sequence) const {
    const auto found = newest_.find(target);
    return found != newest_.end() && found->second == sequence;
}

}  // namespace lumaris::app
