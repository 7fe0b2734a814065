#include "core/desktop_session_exit_dispatcher.hpp"

namespace lumaris::app {

void DesktopSessionExitDispatcher::registerExitHandler(const void* owner, std::function<void()> onExit) {
    owner_ = owner;
    onExit_ = std::move(onExit);
    ++registration_;
    exitScheduled_ = false;
}

void DesktopSessionExitDispatcher::unregister(const void* owner) {
    if (owner != owner_) return;
    owner_ = nullptr;
    onExit_ = nullptr;
    ++registration_;
    exitScheduled_ = false;
}

bool DesktopSessionExitDispatcher::requestExit() {
    if (!owner_ || !onExit_) return false;
    if (exitScheduled_) return true;
    exitScheduled_ = true;
    // Replacing an earlier timer cancels it; that one had already fired or belonged to a
    // registration that has since changed.
    exitTimer_ = clock_.startTimer(std::chrono::milliseconds(0), [this, registration = registration_] {
        exitScheduled_ = false;
        if (registration != registration_) return;
        const std::function<void()> onExit = onExit_;
        onExit();
    });
    return true;
}

}  // namespace lumaris::app
