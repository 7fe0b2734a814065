#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/async_event.hpp"

namespace lumaris::app {

// Lets the reflexive endpoints be shared once per session generation, and retires the
// generation's media-ready waits when a newer one starts or the gate is cancelled. One per session.
class GameStreamReflexiveShareGate {
public:
    // False for the generation already held; otherwise retires the old one and holds this one.
    bool tryStart(std::int64_t generation);
    // Retires the held generation and holds none.
    void cancel();

    bool holds(std::int64_t generation) const { return generation_ == generation; }
    // The retirement signal of the held generation; null when it holds another.
    std::shared_ptr<AsyncEvent> retirement(std::int64_t generation) const;

private:
    std::optional<std::int64_t> generation_;
    std::shared_ptr<AsyncEvent> retirement_;
};

}  // namespace lumaris::app
