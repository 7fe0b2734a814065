/*
 * Starts, stops and cleans up the native host. `start` and `stop` go through `singleFlight`, which
 * lets later callers wait for the operation already running, and each body waits for the other
 * kind if that is in flight. Giving up a host means `invalidateNativeEndpoint` and then
 * `ensureNativeCleanup`. `nativeMayExist_` records that a native stop may still be owed, and
 * `generation_` lets suspended requests see that their host is gone.
 */
#include "host/macos_gamestream_host_controller.hpp"

#include "core/async_result_wait.hpp"
#include "core/bounded_task.hpp"
#include "host/gamestream_host_checks.hpp"

namespace lumaris::app {
namespace {

const QString kUnknownNativeError = QStringLiteral("unknown native error");

}  // namespace

std::shared_ptr<GameStreamHostController> gameStreamHostControllerForOperatingSystem(engine::BinaryMessenger messenger,
                                                                                     Clock& clock) {
    return MacOSGameStreamHostController::create(MethodChannelMacOSGameStreamHostEndpoint(std::move(messenger)), clock);
}

std::shared_ptr<MacOSGameStreamHostController> MacOSGameStreamHostController::create(
    MethodChannelMacOSGameStreamHostEndpoint endpoint, Clock& clock) {
    // The constructor is private, out of reach of make_shared, and `shared_from_this` needs an
    // owning shared_ptr.
    return std::shared_ptr<MacOSGameStreamHostController>(
        new MacOSGameStreamHostController(std::move(endpoint), clock));
}

std::shared_ptr<MacOSGameStreamHostController::Flight> MacOSGameStreamHostController::singleFlight(FlightSlot slot,
                                                                                                   Request operation) {
    if (this->*slot) return this->*slot;
    auto flight = std::make_shared<Flight>();
    // Stored before `fly` runs: a QCoro task starts at once, and an operation that ends without
    // suspending must find its flight in the slot to clear it.
    this->*slot = flight;
    fly(shared_from_this(), slot, flight, std::move(operation));
    return flight;
}

QCoro::Task<> MacOSGameStreamHostController::fly(std::shared_ptr<MacOSGameStreamHostController> self, FlightSlot slot,
                                                 std::shared_ptr<Flight> flight, Request operation) {
    auto result = co_await operation();
    // Cleared first, so that a waiter that resumes may start the next one.
    if ((*self).*slot == flight) ((*self).*slot).reset();
    flight->settle(std::move(result));
}

QCoro::Task<std::optional<CaptureResponse>> MacOSGameStreamHostController::withinLimit(Request request) {
    // Shared with the task, so that a request that ends after the limit still has somewhere to
    // write.
    auto answer = std::make_shared<std::optional<CaptureResponse>>();
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    BoundedTask bounded = [request = std::move(request), answer]() -> QCoro::Task<> { *answer = co_await request(); };
    const auto outcome = co_await runBoundedTask(clock_, std::move(bounded), kAnswerLimit);
    if (outcome != BoundedTaskOutcome::Completed) co_return std::nullopt;
    co_return *answer;
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::start(QString serverName) {
    // Holds the controller for as long as this coroutine is suspended; the frame itself keeps only
    // a raw `this`.
    const auto self = shared_from_this();
    Request operation = [self, serverName] { return self->performStart(serverName); };
    const auto flight = singleFlight(&MacOSGameStreamHostController::startInFlight_, std::move(operation));
    co_return co_await Flight::wait(flight);
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::performStart(QString serverName) {
    const auto self = shared_from_this();
    if (!isValidServerName(serverName))
        co_return CaptureResponse::failure(QStringLiteral("Invalid macOS GameStream server name"));
    // `performStop` waits for a start in the same way. The two cannot wait for each other, because
    // each looks at the other's slot once, before its native work, and the later one does the
    // waiting.
    if (stopInFlight_) co_await Flight::wait(stopInFlight_);
    // A clean-up that outlasted its wait still owes an answer; its late success would clear
    // `nativeMayExist_` while a new host runs.
    if (nativeCleanup_) {
        co_return CaptureResponse::failure(QStringLiteral("Previous macOS GameStream cleanup is still in progress"));
    }
    if (live_ && currentEndpoint_) {
        Request snapshotRequest = [self] { return self->endpoint_.snapshot(); };
        const auto snapshot = co_await withinLimit(std::move(snapshotRequest));
        // `live_` is read again because another operation may have given up the host during the
        // wait.
        if (live_ && snapshot && snapshot->success && isValidStartResponse(*snapshot)) {
            currentEndpoint_ = snapshot;
            co_return *snapshot;
        }
        const auto retired = co_await retireNativeEndpoint();
        if (!retired.success) {
            co_return CaptureResponse::failure(
                QStringLiteral("Stale macOS GameStream endpoint could not be retired: ") +
                retired.error.value_or(kUnknownNativeError));
        }
    }
    // Covers a host left behind by an earlier start or stop whose clean-up failed.
    if (nativeMayExist_) {
        const auto retired = co_await retireNativeEndpoint();
        if (!retired.success) {
            co_return CaptureResponse::failure(
                QStringLiteral("Previous macOS GameStream endpoint could not be retired: ") +
                retired.error.value_or(kUnknownNativeError));
        }
    }
    const auto readiness = co_await endpoint_.probe();
    if (!readiness.isProductionReady()) {
        co_return CaptureResponse::failure(
            readiness.error.value_or(QStringLiteral("Native macOS GameStream host is not production-ready")));
    }
    co_return co_await sendStart(std::move(serverName));
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::sendStart(QString serverName) {
    const auto self = shared_from_this();
    // Set before the call, since a start that fails or answers badly may still have created
    // something native to stop.
    nativeMayExist_ = true;
    const auto answer = co_await endpoint_.start(serverName);
    if (!answer.success || !isValidStartResponse(answer)) {
        QString failure = answer.success
                              ? QStringLiteral("Native macOS GameStream host returned an incomplete endpoint")
                              : answer.error.value_or(QStringLiteral("Native macOS GameStream host rejected start"));
        co_return co_await failedStart(std::move(failure));
    }
    live_ = true;
    // Tells this host from earlier ones. A request begun at generation 1 finds 2 after a stop and
    // 3 after the next start, so `live_` being true again does not let its old answer pass.
    ++generation_;
    currentEndpoint_ = answer;
    co_return answer;
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::failedStart(QString message) {
    const auto self = shared_from_this();
    const auto retired = co_await retireNativeEndpoint();
    if (retired.success) co_return CaptureResponse::failure(std::move(message));
    co_return CaptureResponse::failure(message + QStringLiteral("; endpoint cleanup failed: ") +
                                       retired.error.value_or(kUnknownNativeError));
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::stop() {
    const auto self = shared_from_this();
    Request operation = [self] { return self->performStop(); };
    const auto flight = singleFlight(&MacOSGameStreamHostController::stopInFlight_, std::move(operation));
    co_return co_await Flight::wait(flight);
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::performStop() {
    const auto self = shared_from_this();
    if (startInFlight_) co_await Flight::wait(startInFlight_);
    // While a clean-up is pending `nativeMayExist_` is still true, so a stop then goes on to the
    // retirement below and joins it.
    if (!live_ && !nativeMayExist_) co_return CaptureResponse::succeeded();
    co_return co_await retireNativeEndpoint();
}

QCoro::Task<CaptureResponse> MacOSGameStreamHostController::retireNativeEndpoint() {
    const auto self = shared_from_this();
    // Done before the wait, so that suspended requests already count as changed. The limit ends
    // only the wait: the clean-up stays in `nativeCleanup_` for the next caller to join.
    invalidateNativeEndpoint();
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto stopped =
        awaitResultWithin(clock_, ensureNativeCleanup(), kAnswerLimit,
                          CaptureResponse::failure(QStringLiteral("macOS GameStream cleanup is still in progress")));
    co_return co_await std::move(stopped);
}

void MacOSGameStreamHostController::invalidateNativeEndpoint() {
    // Counts only when there was something to give up, so repeated calls move the generation once.
    if (live_ || currentEndpoint_ || !authorizedViewerIds_.isEmpty()) ++generation_;
    live_ = false;
    currentEndpoint_.reset();
    authorizedViewerIds_.clear();
    nativeMayExist_ = true;
}

// Answered through a callback, not a waiting coroutine: when the program ends before the answer
// comes, the callback goes with the channel and nothing of the clean-up is left suspended.
std::shared_ptr<MacOSGameStreamHostController::Flight> MacOSGameStreamHostController::ensureNativeCleanup() {
    if (nativeCleanup_) return nativeCleanup_;
    auto cleanup = std::make_shared<Flight>();
    nativeCleanup_ = cleanup;
    endpoint_.stop([controller = weak_from_this(), cleanup](CaptureResponse stopped) {
        if (const auto self = controller.lock()) {
            // Only a successful stop clears the flag, and it does so before `settle` resumes the
            // waiters.
            if (stopped.success) self->nativeMayExist_ = false;
            // Cleared first, so that a waiter that resumes may start the next one.
            if (self->nativeCleanup_ == cleanup) self->nativeCleanup_.reset();
        }
        cleanup->settle(std::move(stopped));
    });
    return cleanup;
}

CaptureResponse MacOSGameStreamHostController::failClosedAfterNativeLoss(QString message) {
    // Both steps run without suspending, so the host is no longer live when the caller gets its
    // failure; nobody here waits for the stop.
    invalidateNativeEndpoint();
    (void)ensureNativeCleanup();
    return CaptureResponse::failure(std::move(message));
}

}  // namespace lumaris::app
