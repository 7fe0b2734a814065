/*
 * Races a send step against a time limit and answers with whichever settles first. The step runs
 * detached and shares a reference-counted Race with the timer, so one that ends after the caller
 * has its answer still writes to live memory.
 */
#include "session/host_control_confirmation.hpp"

#include <exception>
#include <memory>

#include "core/async_event.hpp"

namespace lumaris::app {
namespace {

struct Race {
    std::optional<bool> value;
    std::exception_ptr error;
    bool decided = false;
    AsyncEvent done;

    void decide(std::optional<bool> result, std::exception_ptr failure = nullptr) {
        if (decided) return;
        decided = true;
        value = result;
        error = failure;
        done.set();
    }
};

QCoro::Task<> runStep(std::shared_ptr<Race> race, HostControlSendStep step) {
    try {
        race->decide(co_await step());
    } catch (...) {
        race->decide(std::nullopt, std::current_exception());
    }
}

}  // namespace

QCoro::Task<std::optional<bool>> awaitHostControlConfirmation(Clock& clock, HostControlSendStep sendStep,
                                                              std::chrono::milliseconds limit) {
    const auto race = std::make_shared<Race>();
    runStep(race, std::move(sendStep));
    // A QCoro task starts running when called, so a step that never suspends has already decided
    // here and needs no timer.
    if (!race->decided) {
        const auto timer = clock.startTimer(limit, [race] { race->decide(std::nullopt); });
        co_await race->done.wait();
    }
    if (race->error) std::rethrow_exception(race->error);
    co_return race->value;
}

}  // namespace lumaris::app
