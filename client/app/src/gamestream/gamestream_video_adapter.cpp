/*
 * Runs the life of a decoder back-end: starts it, reports phase changes, and disposes of it after
 * a failure or at the owner's request. Frames reach the queue through the handler that initialize
 * hands out, while natively received video enters through separate methods that do nothing unless
 * the phase is ready. A generation counter, raised by dispose, lets a suspended start notice that
 * it has been overtaken. Callers that need the back-end gone share one disposal attempt and wait
 * on it with a time limit.
 */
#include "gamestream/gamestream_video_adapter.hpp"

#include <stdexcept>

#include "core/bounded_task.hpp"
#include "core/task_start.hpp"
#include "gamestream/gamestream_listener.hpp"

namespace lumaris::app {
namespace {

using Phase = GameStreamVideoAdapterPhase;

}  // namespace

std::shared_ptr<GameStreamVideoAdapter> GameStreamVideoAdapter::create(std::shared_ptr<GameStreamVideoBackend> backend,
                                                                       Clock& clock,
                                                                       GameStreamVideoAdapterCallbacks callbacks) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<GameStreamVideoAdapter>(
        new GameStreamVideoAdapter(std::move(backend), clock, std::move(callbacks)));
}

GameStreamVideoAdapter::GameStreamVideoAdapter(std::shared_ptr<GameStreamVideoBackend> backend, Clock& clock,
                                               GameStreamVideoAdapterCallbacks callbacks)
    : backend_(std::move(backend)), clock_(clock), callbacks_(std::move(callbacks)) {}

QCoro::Task<std::expected<bool, GameStreamError>> GameStreamVideoAdapter::initialize(int width, int height, int fps,
                                                                                     DecoderReady onDecoderReady) {
    // Keeps the adapter alive while this coroutine is suspended, even if the owner lets go.
    const auto self = shared_from_this();
    if (state_.phase != Phase::uninitialized) {
        co_return std::unexpected(
            GameStreamError::state(QStringLiteral("GameStream video adapter was already initialized")));
    }
    const auto generation = ++generation_;
    setState({Phase::initializing});
    const auto superseded = [this, generation] { return generation != generation_ || state_.phase == Phase::disposed; };
    auto surface = co_await backend_->initialize(width, height, fps);
    // The owner may have called dispose during the await; going on would move a disposed adapter
    // back to ready.
    if (superseded()) {
        co_await disposeBackend();
        co_return false;
    }
    if (!surface) co_return co_await failInitialization(surface.error().message);

    // The handler is given away, so it holds a weak pointer and does not prolong the adapter's
    // life.
    const GsVideoFrameHandler onFrame = [weak = weak_from_this()](const GsVideoFrame& frame) {
        if (const auto adapter = weak.lock()) adapter->admit(frame);
    };
    const auto& codecs = surface->supportedCodecs();
    // The phase is still initializing here, so admit ignores a frame that arrives during this
    // call.
    if (auto ready = onDecoderReady(onFrame, GsVideoCodecSet(codecs.begin(), codecs.end())); !ready) {
        co_return co_await failInitialization(ready.error().message);
    }
    // The callback is foreign code and may itself have disposed the adapter, hence the second
    // check.
    if (superseded()) {
        co_await disposeBackend();
        co_return false;
    }
    setState({Phase::ready, std::move(*surface)});
    co_return true;
}

// Yields false rather than an error: the cause is found in the failed state, which does not
// overwrite a disposed one.
QCoro::Task<bool> GameStreamVideoAdapter::failInitialization(QString error) {
    const auto self = shared_from_this();
    if (state_.phase != Phase::disposed) setState({Phase::failed, std::nullopt, std::move(error)});
    co_await disposeBackend();
    co_return false;
}

std::expected<void, GameStreamError> GameStreamVideoAdapter::updateFrameRate(int fps) {
    if (fps < 1 || fps > 240) {
        return std::unexpected(GameStreamError::argument(
            QStringLiteral("fps"), QStringLiteral("must be between 1 and 240"), QString::number(fps)));
    }
    // The range is checked first, so a bad rate is refused in any phase; a valid one given before
    // ready succeeds but is not remembered.
    if (!isReady()) return {};
    return backend_->updateFrameRate(fps);
}

void GameStreamVideoAdapter::failClosed(const QString& reason) {
    clearQueue();
    coldStartDrop_ = false;
    if (state_.phase != Phase::disposed) setState({Phase::failed, std::nullopt, reason});
    // Not awaited, since this method is synchronous. QCoro tasks start at once, and the coroutine
    // holds its own reference to the adapter.
    disposeBackend();
}

QCoro::Task<> GameStreamVideoAdapter::dispose() {
    const auto self = shared_from_this();
    if (state_.phase == Phase::disposed) {
        co_await disposeBackend();
        co_return;
    }
    // Makes an initialize that is still suspended take its superseded path when it resumes.
    ++generation_;
    clearQueue();
    coldStartDrop_ = false;
    awaitingKeyframe_ = true;
    setState({Phase::disposed});
    // The local copy keeps the event alive, because checkIdle detaches the member before setting
    // it. No event means nothing has been submitted since the last idle moment.
    if (const auto drained = drained_) {
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        BoundedTask draining = [drained]() -> QCoro::Task<> { co_await drained->wait(); };
        co_await runBoundedTask(clock_, std::move(draining), kDrainLimit);
    }
    co_await disposeBackend();
}

QCoro::Task<> GameStreamVideoAdapter::disposeBackend() {
    const auto self = shared_from_this();
    if (backendDisposed_) co_return;
    // Held here: a back-end that disposes at once settles and forgets it before this goes on.
    auto disposal = backendDisposal_;
    if (!disposal) {
        disposal = std::make_shared<Disposal>();
        // Stored before the disposal starts, so that one finishing at once finds and clears its
        // own entry.
        backendDisposal_ = disposal;
        // Runs apart from the waiter below, so a waiter that gives up does not take the back-end's
        // disposal with it.
        runBackendDisposal(self, disposal);
    }
    std::optional<QString> failure;
    BoundedTask waiting = [disposal]() -> QCoro::Task<> {
        // The bounded task reports failure through exceptions, so an error result is rethrown for
        // onError to turn back into text.
        if (const auto disposed = co_await Disposal::wait(disposal); !disposed) {
            throw std::runtime_error(disposed.error().message.toStdString());
        }
    };
    BoundedTaskHandlers handlers{.onError = [&failure](std::exception_ptr error) { failure = describeFailure(error); }};
    const auto outcome = co_await runBoundedTask(clock_, std::move(waiting), kBackendDisposeLimit, std::move(handlers));
    // The text repeats kBackendDisposeLimit and must change with it.
    if (outcome == BoundedTaskOutcome::TimedOut) failure = QStringLiteral("no answer within 3 s");
    // An earlier failure keeps its own message, and disposed stays final.
    if (failure && state_.phase != Phase::failed && state_.phase != Phase::disposed) {
        setState({Phase::failed, std::nullopt, QStringLiteral("Native decoder disposal failed: ") + *failure});
    }
}

QCoro::Task<> GameStreamVideoAdapter::runBackendDisposal(std::shared_ptr<GameStreamVideoAdapter> self,
                                                         std::shared_ptr<Disposal> disposal) {
    auto disposed = co_await self->backend_->dispose();
    // Both members are updated before settling, so resumed waiters see the outcome. After a
    // failure the flag stays false and the slot is empty, which lets the next disposeBackend call
    // try again.
    if (disposed) self->backendDisposed_ = true;
    if (self->backendDisposal_ == disposal) self->backendDisposal_.reset();
    disposal->settle(std::move(disposed));
}

void GameStreamVideoAdapter::markNativeFrameRendered() {
    if (!isReady()) return;
    // Ends the cold-start restriction in admit, just as a published frame does in
    // settleSubmission.
    decoderHasPublished_ = true;
    pump();
}

void GameStreamVideoAdapter::observeNativeVideo(const GameStreamVideoSubmitResult& progress) {
    if (!isReady()) return;
    const GameStreamVideoTelemetry& telemetry = progress.telemetry;
    nativeOutstanding_ = telemetry.nativeOutstandingUnits;
    if (callbacks_.onFrameTelemetry) callbacks_.onFrameTelemetry(telemetry);
    if (telemetry.framesRendered > 0 && progress.outputSize && progress.outputSize != lastOutputSize_) {
        lastOutputSize_ = progress.outputSize;
        if (callbacks_.onOutputDimensions)
            callbacks_.onOutputDimensions(progress.outputSize->width, progress.outputSize->height);
    }
    // Without this test a report with no new picture could still reach the framePublished fallback
    // in reportPresented.
    if (telemetry.framesRendered > lastFramesRendered_) {
        reportPresented(static_cast<std::uint32_t>(telemetry.frameIndex), telemetry);
    }
}

void GameStreamVideoAdapter::failNativeVideo(const QString& reason) {
    if (isReady()) failClosed(reason);
}

void GameStreamVideoAdapter::setState(GameStreamVideoAdapterState state) {
    // Stored before the listener runs, so a callback that reads state() sees the new phase.
    state_ = std::move(state);
    notifyListener(callbacks_.onStateChanged, state_);
}

}  // namespace lumaris::app
