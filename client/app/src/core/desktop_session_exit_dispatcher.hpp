#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.hpp"

namespace lumaris::app {

// Lets a desktop window's close handler ask the open remote session to exit. One instance per
// process, made by the composition root and shared by all windows; the remote screen registers
// itself while it is open. Lives on the UI loop.
class DesktopSessionExitDispatcher {
public:
    explicit DesktopSessionExitDispatcher(Clock& clock) : clock_(clock) {}
    DesktopSessionExitDispatcher(const DesktopSessionExitDispatcher&) = delete;
    DesktopSessionExitDispatcher& operator=(const DesktopSessionExitDispatcher&) = delete;

    // Replaces any earlier registration and forgets a scheduled exit.
    void registerExitHandler(const void* owner, std::function<void()> onExit);
    // Clears the registration only when `owner` is the one registered.
    void unregister(const void* owner);

    // False when no screen is registered. Otherwise schedules the handler for the next turn of
    // the loop (requests until then are coalesced) and returns true; the handler runs only if the
    // same registration is still in place then.
    bool requestExit();

    bool isExitScheduled() const { return exitScheduled_; }
    // Whether a remote screen is registered now.
    bool hasExitHandler() const { return owner_ != nullptr && onExit_ != nullptr; }

private:
    Clock& clock_;
    const void* owner_ = nullptr;
    std::function<void()> onExit_;
    // Tells a registration apart from a later one of the same owner.
    std::uint64_t registration_ = 0;
    bool exitScheduled_ = false;
    std::unique_ptr<ClockTimer> exitTimer_;
};

}  // namespace lumaris::app
