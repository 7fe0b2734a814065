#pragma once

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "connection/connection_error.hpp"
#include "core/async_event.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

// The application's one first-in-first-out queue of host authorisations: at most one exchange
// is in flight, and while the service does not correlate requests, one starts no sooner than 9 s
// after the previous uncorrelated one ended. Lives on the UI loop.
class AuthorizationQueue {
public:
    static constexpr std::chrono::seconds kUncorrelatedPacing{9};

    // `correlationAnnounced` tells whether the service correlates requests, at the moment asked.
    AuthorizationQueue(Clock& clock, std::function<bool()> correlationAnnounced);

    // One exchange's turn. Dropping it records when the exchange ended and lets the next one go.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn();

        // What is left of the caller's time limit.
        std::chrono::milliseconds remaining() const { return remaining_; }

    private:
        friend class AuthorizationQueue;
        struct Slot;
        Turn(std::shared_ptr<Slot> slot, std::chrono::milliseconds remaining);
        void leave();

        std::shared_ptr<Slot> slot_;
        std::chrono::milliseconds remaining_;
    };

    struct Waiting {
        std::chrono::milliseconds timeout;
        // Set when the caller gives the exchange up.
        std::shared_ptr<AsyncEvent> invalidated;
        // Absent counts as current.
        std::function<bool()> isCurrent;
    };

    // Waits behind the exchanges queued before (bounded by `timeout`), then for the pacing. Fails
    // with "Host authorization was cancelled" or "Connection timeout"; the place in the queue is
    // then given up at once.
    QCoro::Task<std::expected<Turn, ConnectionError>> enter(Waiting waiting);

private:
    struct State {
        Clock& clock;
        std::function<bool()> correlationAnnounced;
        std::chrono::steady_clock::time_point started;
        // Set once every exchange queued so far has ended.
        std::shared_ptr<AsyncEvent> tail = std::make_shared<AsyncEvent>();
        std::optional<std::chrono::steady_clock::time_point> lastEnd;
        bool lastUncorrelated = false;
    };

    std::shared_ptr<State> state_;
};

}  // namespace lumaris::app
