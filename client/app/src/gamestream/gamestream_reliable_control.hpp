#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/async_result.hpp"

namespace lumaris::app {

// How long a reliable message of a type is retransmitted, counted from its first successful
// transmission: input 2.5 s; quality, terminate and display requests 11 s; the rest 6.5 s.
std::chrono::milliseconds gameStreamReliableControlBudget(int messageType);
// Twice the budget: the longest a message can live when its first transmissions all fail.
std::chrono::milliseconds gameStreamReliableControlMaximumLifetime(int messageType);

// When a reliable message stops being retransmitted: a budget after its first successful
// transmission or, until one succeeded, a budget after it was created.
class GameStreamReliableControlDeadline {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `messageType` is -1 for an empty message.
    GameStreamReliableControlDeadline(int messageType, TimePoint createdAt);

    // Only the first call counts.
    void recordTransmission(TimePoint now);
    TimePoint expiry() const { return transmissionExpiry_.value_or(creationExpiry_); }

private:
    std::chrono::milliseconds budget_;
    TimePoint creationExpiry_;
    std::optional<TimePoint> transmissionExpiry_;
};

// What a sender learns of its reliable message: `transmitted` is true once it left the socket
// at least once, `acknowledged` once the host acknowledged it; both become false when it is
// retired first.
struct GameStreamReliableControlReceipt {
    std::shared_ptr<AsyncResult<bool>> transmitted = std::make_shared<AsyncResult<bool>>();
    std::shared_ptr<AsyncResult<bool>> acknowledged = std::make_shared<AsyncResult<bool>>();

    void recordTransmission() const { transmitted->settle(true); }
    void retire(bool value) const {
        transmitted->settle(value);
        acknowledged->settle(value);
    }
};

}  // namespace lumaris::app
