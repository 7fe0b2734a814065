#pragma once

#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace lumaris::app {

enum class SessionLifecycleError { Closed };

// "Session lifecycle is closed".
QString message(SessionLifecycleError error);

// Numbers the generations of a session's start and reconnect attempts, so that a continuation
// that captured an older generation sees that it is stale, and shares one in-flight cleanup
// among everyone who asks for it. Lives on the UI loop; the gate may be destroyed while a
// cleanup runs.
class SessionLifecycleGate {
public:
    using Cleanup = std::function<QCoro::Task<>()>;

    SessionLifecycleGate() = default;
    SessionLifecycleGate(const SessionLifecycleGate&) = delete;
    SessionLifecycleGate& operator=(const SessionLifecycleGate&) = delete;

    // The new generation; once closed, an error and nothing changes.
    std::expected<std::int64_t, SessionLifecycleError> beginGeneration();

    // Final. Advances the generation once more so that every holder of an older one stops.
    void close();

    // Awaits the cleanup in flight when there is one (`cleanup` is then not called), else starts
    // `cleanup`. Every caller sees the one cleanup's completion or exception. Works after close.
    QCoro::Task<> runCleanup(Cleanup cleanup);

    std::int64_t generation() const { return generation_; }
    bool isClosed() const { return closed_; }
    bool isCleanupInFlight() const { return cleanup_->current != nullptr; }

private:
    struct Flight {
        Cleanup callable;  // outlives the task that it started
        QCoro::Task<> task;
    };
    struct CleanupSlot {
        std::shared_ptr<Flight> current;
    };

    static QCoro::Task<> forgetWhenSettled(std::weak_ptr<CleanupSlot> slot, std::shared_ptr<Flight> flight);
    static QCoro::Task<> awaitFlight(std::shared_ptr<Flight> flight);

    std::int64_t generation_ = 0;
    bool closed_ = false;
    std::shared_ptr<CleanupSlot> cleanup_ = std::make_shared<CleanupSlot>();
};

}  // namespace lumaris::app
