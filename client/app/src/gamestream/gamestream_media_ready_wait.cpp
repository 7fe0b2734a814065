#include "gamestream/gamestream_media_ready_wait.hpp"

#include <optional>

namespace lumaris::app {
namespace {

enum class MediaReadyEvent { Initial, ReturnPath, Retired };

struct Outcome {
    MediaReadyEvent event;
    bool value;
};

struct Source {
    MediaReadyEvent event;
    std::shared_ptr<AsyncResult<bool>> result;
};

// The callback lives in the source's own event, so it holds the source by address, not ownership.
void settleOnce(const std::shared_ptr<AsyncResult<Outcome>>& first, const Source& source) {
    source.result->settled().whenSet([first, event = source.event, result = source.result.get()] {
        first->settle({event, *result->value()});
    });
}

// The first of the sources to complete, or the retirement; sources already complete count in
// the order given, ahead of a retirement that has happened too.
QCoro::Task<Outcome> firstOf(Source source, std::optional<Source> other, std::shared_ptr<AsyncEvent> retired) {
    const auto first = std::make_shared<AsyncResult<Outcome>>();
    settleOnce(first, source);
    if (other) settleOnce(first, *other);
    retired->whenSet([first] { first->settle({MediaReadyEvent::Retired, false}); });
    co_return co_await AsyncResult<Outcome>::wait(first);
}

// The first of one source and the retirement.
QCoro::Task<Outcome> firstOf(Source source, std::shared_ptr<AsyncEvent> retired) {
    return firstOf(std::move(source), std::nullopt, std::move(retired));
}

QCoro::Task<bool> retry(std::shared_ptr<AsyncEvent> retired, std::function<bool()> isCurrent,
                        std::function<GameStreamMediaReadyAttempt()> resend) {
    if (!isCurrent()) co_return false;
    auto resent = firstOf(Source{MediaReadyEvent::Initial, resend()}, retired);
    const Outcome outcome = co_await std::move(resent);
    co_return (outcome.event != MediaReadyEvent::Retired && outcome.value && isCurrent());
}

}  // namespace

QCoro::Task<bool> awaitGameStreamMediaReadyWithReturnPathRetry(std::shared_ptr<AsyncEvent> retired,
                                                               GameStreamMediaReadyAttempt mediaReady,
                                                               std::function<bool()> isCurrent,
                                                               std::function<GameStreamMediaReadyAttempt()> resend,
                                                               std::shared_ptr<AsyncResult<bool>> reflexiveShared) {
    // Every wait is made before it is awaited: g++ 12 may destroy a temporary of a co_await
    // expression twice.
    const Source initial{MediaReadyEvent::Initial, mediaReady};
    const Source returnPath{MediaReadyEvent::ReturnPath, reflexiveShared};
    auto either = firstOf(initial, returnPath, retired);
    const Outcome first = co_await std::move(either);
    if (first.event == MediaReadyEvent::Retired || !isCurrent()) co_return false;
    if (first.event == MediaReadyEvent::Initial && first.value) co_return true;
    if (first.event == MediaReadyEvent::Initial || first.value) {
        if (first.event == MediaReadyEvent::Initial) {
            auto sharing = firstOf(returnPath, retired);
            const Outcome shared = co_await std::move(sharing);
            if (shared.event == MediaReadyEvent::Retired || !shared.value || !isCurrent()) co_return false;
        }
        auto retried = retry(retired, isCurrent, resend);
        co_return co_await std::move(retried);
    }
    auto attempt = firstOf(initial, retired);
    const Outcome attempted = co_await std::move(attempt);
    co_return (attempted.event != MediaReadyEvent::Retired && attempted.value && isCurrent());
}

}  // namespace lumaris::app
