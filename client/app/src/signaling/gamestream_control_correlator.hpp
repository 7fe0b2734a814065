#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <memory>
#include <vector>

#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "signaling/gamestream_control_response.hpp"
#include "signaling/signaling_error.hpp"

namespace lumaris::app {

using GameStreamControlOutcome = std::expected<GameStreamControlResponse, SignalingError>;

// Matches relayed GameStream setup answers to their requests: at most 16 requests wait at once,
// each until its answer from the host it was sent to (for the session it named), its time limit,
// or a failure. Entries leave the table before their outcome is settled, so an answer and a time
// limit for one request cannot both take effect. One per signaling client; lives on the UI loop.
class GameStreamControlCorrelator {
public:
    static constexpr std::size_t kMaxPending = 16;

    explicit GameStreamControlCorrelator(Clock& clock) : clock_(clock) {}
    // Fails what still waits, as `close` does.
    ~GameStreamControlCorrelator();

    GameStreamControlCorrelator(const GameStreamControlCorrelator&) = delete;
    GameStreamControlCorrelator& operator=(const GameStreamControlCorrelator&) = delete;

    // The outcome of the new request, to await with AsyncResult::wait; refused when closed, when the
    // id is pending already or when 16 requests wait.
    std::expected<std::shared_ptr<AsyncResult<GameStreamControlOutcome>>, SignalingError> registerRequest(
        const QString& requestId, const QString& expectedSender, const QString& sessionId,
        std::chrono::milliseconds timeLimit);

    // True when a pending request took the response; an answer from another sender or for another
    // session leaves the request waiting.
    bool complete(const GameStreamControlResponse& response);
    // True when a pending request was failed.
    bool fail(const QString& requestId, const SignalingError& error);
    void failAll(const SignalingError& error);
    // Once; every later registration is refused.
    void close();

    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Pending {
        QString requestId;
        QString expectedSender;
        QString sessionId;
        std::shared_ptr<AsyncResult<GameStreamControlOutcome>> outcome;
        std::unique_ptr<ClockTimer> timer;
    };

    std::vector<Pending>::iterator find(const QString& requestId);
    void expire(const QString& requestId, const AsyncResult<GameStreamControlOutcome>* outcome,
                std::chrono::milliseconds timeLimit);

    Clock& clock_;
    bool closed_ = false;
    std::vector<Pending> pending_;  // in registration order
};

}  // namespace lumaris::app
