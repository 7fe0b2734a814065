#pragma once

#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>

#include "core/async_event.hpp"

namespace lumaris::app::testing {

// An asynchronous operation that stays in flight until the test completes or fails it. Every
// call of `operation()`'s callable counts as a start and waits for the one outcome. A test must
// settle what it started, or the suspended work shows up as a leak.
class PendingOperation {
public:
    std::function<QCoro::Task<>()> operation();

    int starts() const { return state_->starts; }
    bool isSettled() const { return state_->settled.isSet(); }

    void complete();
    // Fails every start with a std::runtime_error of `message`.
    void fail(const QString& message);

private:
    struct State {
        int starts = 0;
        std::exception_ptr error;
        AsyncEvent settled;
    };

    static QCoro::Task<> await(std::shared_ptr<State> state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumaris::app::testing
