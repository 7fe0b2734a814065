#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace lumaris::app {

// The one heartbeat in flight.
class GameStreamReliableHeartbeatGate {
public:
    // False, unchanged, while another heartbeat is held.
    bool install(std::uint32_t sequence);
    // True when `sequence` was the one held; it is then released.
    bool retire(std::uint32_t sequence);
    bool isHeld() const { return sequence_.has_value(); }
    void clear() { sequence_.reset(); }

private:
    std::optional<std::uint32_t> sequence_;
};

// The newest reliable input for each key, mouse button and gamepad button ("key:<code>",
// "mouse:<button>", "gamepad:<id>:<button>").
class GameStreamReliableInputSupersession {
public:
    // Answers the sequence it replaces, if any.
    std::optional<std::uint32_t> install(const QString& target, std::uint32_t sequence);
    // Forgets the target only while it still maps to `sequence`.
    bool retire(const QString& target, std::uint32_t sequence);
    bool isNewest(const QString& target, std::uint32_t sequence) const;
    void clear() { newest_.clear(); }

private:
    std::map<QString, std::uint32_t> newest_;
};

}  // namespace lumaris::app
