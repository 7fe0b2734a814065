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
    return ++shared_->generation;
}

void SessionLifecycleGate::close() {
    if (closed_) return;
    closed_ = true;
    ++shared_->generation;
}

QCoro::Task<> SessionLifecycleGate::runCleanup(Cleanup cleanup) {
    const std::shared_ptr<Flight> current = shared_->current;
    if (!current) return awaitFlight(startFlight(shared_, std::move(cleanup)));
    if (current->generation == shared_->generation) return awaitFlight(current);
    return runAfterOlderFlights(shared_, current, shared_->generation, std::move(cleanup));
}

std::shared_ptr<SessionLifecycleGate::Flight> SessionLifecycleGate::startFlight(const std::shared_ptr<Shared>& shared,
                                                                                Cleanup cleanup) {
    // Started before it is remembered, as a cleanup that asks for a cleanup while it starts gets
    // one of its own rather than one that has not begun.
    auto flight = std::make_shared<Flight>();
    flight->generation = shared->generation;
    flight->callable = std::move(cleanup);
    flight->task = startTask(flight->callable);
    shared->current = flight;
    forgetWhenSettled(shared, flight);
    return flight;
}

QCoro::Task<> SessionLifecycleGate::runAfterOlderFlights(std::weak_ptr<Shared> weakShared,
                                                         std::shared_ptr<Flight> older, std::int64_t generation,
                                                         Cleanup cleanup) {
    std::shared_ptr<Flight> flight = std::move(older);
    while (flight->generation < generation) {
        try {
            co_await flight->task;
        } catch (...) {
            // Its own callers see its failure.
        }
        const std::shared_ptr<Shared> shared = weakShared.lock();
        // Gone with the gate, or a later generation began and cleans up for itself: either way
        // what this cleanup would take is no longer this caller's.
        if (!shared || shared->generation != generation) co_return;
        // The settled flight may not have been forgotten yet.
        const bool another = shared->current && shared->current != flight;
        flight = another ? shared->current : startFlight(shared, std::move(cleanup));
    }
    co_await flight->task;
}

QCoro::Task<> SessionLifecycleGate::forgetWhenSettled(std::weak_ptr<Shared> weakShared,
                                                      std::shared_ptr<Flight> flight) {
    try {
        co_await flight->task;
    } catch (...) {
        // The callers of runCleanup see the failure.
    }
    const std::shared_ptr<Shared> owner = weakShared.lock();
    if (owner && owner->current == flight) owner->current.reset();
}

QCoro::Task<> SessionLifecycleGate::awaitFlight(std::shared_ptr<Flight> flight) {
    co_await flight->task;
}

}  // namespace lumaris::app
