#include "core/session_lifecycle_gate.hpp"

#include "core/task_start.hpp"

namespace lumaris::app {

QString message(SessionLifecycleError error) {
    switch (error) {
        case SessionLifecycleError::Closed:
            return QStringLiteral("Session lifecycle is closed");
    }
    return {};
}

std::expected<std::int64_t, SessionLifecycleError> SessionLifecycleGate::beginGeneration() {
    if (closed_) return std::unexpected(SessionLifecycleError::Closed);
    return ++generation_;
}

void SessionLifecycleGate::close() {
    if (closed_) return;
    closed_ = true;
    ++generation_;
}

QCoro::Task<> SessionLifecycleGate::runCleanup(Cleanup cleanup) {
    std::shared_ptr<Flight> flight = cleanup_->current;
    if (!flight) {
        // Started before it is remembered, as a cleanup that asks for a cleanup while it starts
        // gets one of its own rather than one that has not begun.
        flight = std::make_shared<Flight>();
        flight->callable = std::move(cleanup);
        flight->task = startTask(flight->callable);
        cleanup_->current = flight;
        forgetWhenSettled(cleanup_, flight);
    }
    return awaitFlight(std::move(flight));
}

QCoro::Task<> SessionLifecycleGate::forgetWhenSettled(std::weak_ptr<CleanupSlot> slot, std::shared_ptr<Flight> flight) {
    try {
        co_await flight->task;
    } catch (...) {
        // The callers of runCleanup see the failure.
    }
    const std::shared_ptr<CleanupSlot> owner = slot.lock();
    if (owner && owner->current == flight) owner->current.reset();
}

QCoro::Task<> SessionLifecycleGate::awaitFlight(std::shared_ptr<Flight> flight) {
    co_await flight->task;
}

}  // namespace lumaris::app
