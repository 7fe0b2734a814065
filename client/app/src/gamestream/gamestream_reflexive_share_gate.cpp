#include "gamestream/gamestream_reflexive_share_gate.hpp"

#include <utility>

namespace lumaris::app {

// The old signal fires last: the waiters it resumes may use the gate again.

bool GameStreamReflexiveShareGate::tryStart(std::int64_t generation) {
    if (generation_ == generation) return false;
    const auto retired = std::exchange(retirement_, std::make_shared<AsyncEvent>());
    generation_ = generation;
    if (retired) retired->set();
    return true;
}

void GameStreamReflexiveShareGate::cancel() {
    generation_.reset();
    if (const auto retired = std::exchange(retirement_, nullptr)) retired->set();
}

std::shared_ptr<AsyncEvent> GameStreamReflexiveShareGate::retirement(std::int64_t generation) const {
    return holds(generation) ? retirement_ : nullptr;
}

}  // namespace lumaris::app
