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

    // Awaits the cleanup in flight when one was started in this generation (`cleanup` is then not
    // called), else starts `cleanup`: every caller of a generation sees its one cleanup's
    // completion or exception. A cleanup still running from an older generation took only what
    // existed then, so `cleanup` starts once it has settled. Works after close.
    QCoro::Task<> runCleanup(Cleanup cleanup);

    std::int64_t generation() const { return shared_->generation; }
    bool isClosed() const { return closed_; }
    bool isCleanupInFlight() const { return shared_->current != nullptr; }

private:
    struct Flight {
        std::int64_t generation = 0;
        Cleanup callable;  // outlives the task that it started
        QCoro::Task<> task;
    };
    // What a cleanup still running needs of the gate, which may be gone by then.
    struct Shared {
        std::int64_t generation = 0;
        std::shared_ptr<Flight> current;
    };

    static std::shared_ptr<Flight> startFlight(const std::shared_ptr<Shared>& shared, Cleanup cleanup);
    static QCoro::Task<> runAfterOlderFlights(std::weak_ptr<Shared> weakShared, std::shared_ptr<Flight> older,
                                              std::int64_t generation, Cleanup cleanup);
    static QCoro::Task<> forgetWhenSettled(std::weak_ptr<Shared> weakShared, std::shared_ptr<Flight> flight);
    static QCoro::Task<> awaitFlight(std::shared_ptr<Flight> flight);

    bool closed_ = false;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace lumaris::app
