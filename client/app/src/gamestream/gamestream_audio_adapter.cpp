/*
 * Passes Opus packets from a registered handler to an audio backend, one submission at a time,
 * with a single waiting slot in which the newest packet wins. initialize() brings up the backend
 * and then registers the handler; onPacket() fills the slot and drain() empties it. Failure and
 * dispose() both lead to shutDown(), which unregisters the handler and disposes of the backend
 * once. The coroutines hold a shared pointer to the adapter across their waits, and initialize()
 * and drain() check afterwards whether they should still go on.
 */
#include "gamestream/gamestream_audio_adapter.hpp"

#include <stdexcept>

#include "core/bounded_task.hpp"
#include "core/task_start.hpp"
#include "gamestream/gamestream_listener.hpp"

namespace lumaris::app {
namespace {

using Phase = GameStreamAudioAdapterPhase;

const QString kInvalidPacket = QStringLiteral("Received an invalid GameStream Opus packet");

}  // namespace

// Shared ownership is required: initialize() calls shared_from_this(), which throws
// std::bad_weak_ptr for an object that no shared_ptr owns.
std::shared_ptr<GameStreamAudioAdapter> GameStreamAudioAdapter::create(std::shared_ptr<GameStreamAudioBackend> backend,
                                                                       Clock& clock,
                                                                       std::function<void()> onPlaybackStarted,
                                                                       StateListener onStateChanged) {
    return std::shared_ptr<GameStreamAudioAdapter>(
        new GameStreamAudioAdapter(std::move(backend), clock, std::move(onPlaybackStarted), std::move(onStateChanged)));
}

GameStreamAudioAdapter::GameStreamAudioAdapter(std::shared_ptr<GameStreamAudioBackend> backend, Clock& clock,
                                               std::function<void()> onPlaybackStarted, StateListener onStateChanged)
    : backend_(std::move(backend)),
      clock_(clock),
      onPlaybackStarted_(std::move(onPlaybackStarted)),
      onStateChanged_(std::move(onStateChanged)) {}

// Works once per adapter; a repeated call is the one case that returns an error. Failure to start
// and disposal in the meantime return false, with the reason for a failure left in the state.
QCoro::Task<std::expected<bool, GameStreamError>> GameStreamAudioAdapter::initialize(
    RegisterDecoder registerDecoder, UnregisterDecoder unregisterDecoder) {
    const auto self = shared_from_this();
    if (state_.phase != Phase::uninitialized) {
        co_return std::unexpected(
            GameStreamError::state(QStringLiteral("GameStream audio adapter was already initialized")));
    }
    const auto generation = ++generation_;
    setState({Phase::initializing});
    const auto initialized = co_await backend_->initialize();
    // dispose() raises generation_ during the wait, so a mismatch means that the started backend
    // is no longer wanted.
    if (generation != generation_ || state_.phase == Phase::disposed) {
        co_await disposeBackend();
        co_return false;
    }
    if (!initialized) co_return co_await failInitialization(initialized.error().message);

    // The weak pointer keeps whoever holds the handler from prolonging the adapter's life.
    handler_ = std::make_shared<const std::function<void(std::span<const std::uint8_t>)>>(
        [weak = weak_from_this()](std::span<const std::uint8_t> packet) {
            if (const auto adapter = weak.lock()) adapter->onPacket(packet);
        });
    unregisterDecoder_ = std::move(unregisterDecoder);
    if (auto registered = registerDecoder(handler_); !registered) {
        co_return co_await failInitialization(registered.error().message);
    }
    if (generation != generation_ || state_.phase == Phase::disposed) {
        co_await shutDown(true);
        co_return false;
    }
    setState({Phase::ready});
    co_return true;
}

QCoro::Task<bool> GameStreamAudioAdapter::failInitialization(QString error) {
    const auto self = shared_from_this();
    if (state_.phase != Phase::disposed) setState({Phase::failed, std::move(error)});
    co_await shutDown(false);
    co_return false;
}

void GameStreamAudioAdapter::onPacket(std::span<const std::uint8_t> packet) {
    if (!isReady()) return;
    if (packet.empty() || packet.size() > kMaxPacketBytes) {
        ++droppedPackets_;
        // One empty or oversized packet ends playback for this adapter instead of being skipped.
        return failClosed(kInvalidPacket);
    }
    // While packet A is being submitted, B waits; if C arrives, it replaces B, one drop is
    // counted, and C goes next.
    if (queued_) ++droppedPackets_;
    queued_.emplace(packet.begin(), packet.end());
    startDraining();
}

void GameStreamAudioAdapter::startDraining() {
    if (draining_ || !isReady()) return;
    draining_ = true;
    drainDone_ = std::make_shared<AsyncEvent>();
    drain(drainDone_);
}

QCoro::Task<> GameStreamAudioAdapter::drain(std::shared_ptr<AsyncEvent> done) {
    const auto self = shared_from_this();
    while (isReady() && queued_) {
        auto packet = std::move(*queued_);
        // Emptied before the wait, so that a packet arriving during the submission finds a free
        // slot and the loop picks it up.
        queued_.reset();
        const auto result = co_await backend_->submit(std::move(packet));
        if (!isReady()) break;
        if (!result) {
            queued_.reset();
            setState({Phase::failed, result.error().message});
            // Must not wait for the drain: that would be this coroutine waiting for itself.
            shutDown(false);
            break;
        }
        if (++submittedPackets_ == 1) notifyListener(onPlaybackStarted_);
        if (result->droppedOlderPacket) ++droppedPackets_;
    }
    draining_ = false;
    done->set();
}

void GameStreamAudioAdapter::failClosed(const QString& error) {
    queued_.reset();
    if (state_.phase != Phase::disposed) setState({Phase::failed, error});
    shutDown(false);
}

// A second call returns at once, even if the first is still shutting down. The generation moves on
// first, so that a waiting initialize() gives up when it resumes.
QCoro::Task<> GameStreamAudioAdapter::dispose() {
    const auto self = shared_from_this();
    if (state_.phase == Phase::disposed) co_return;
    ++generation_;
    setState({Phase::disposed});
    co_await shutDown(true);
}

// The order matters: unregistering comes before the wait for the current submission, and only then
// is the backend disposed of. The wait is bounded, so a stuck submission can't hold up disposal
// forever.
QCoro::Task<> GameStreamAudioAdapter::shutDown(bool waitForDrain) {
    const auto self = shared_from_this();
    queued_.reset();
    unregister();
    if (waitForDrain && draining_ && drainDone_) {
        // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
        BoundedTask drained = [done = drainDone_]() -> QCoro::Task<> { co_await done->wait(); };
        co_await runBoundedTask(clock_, std::move(drained), kDrainLimit);
    }
    co_await disposeBackend();
}

// Both members are emptied before the call out, so a repeated or nested call does nothing.
void GameStreamAudioAdapter::unregister() {
    auto handler = std::exchange(handler_, nullptr);
    auto unregisterDecoder = std::exchange(unregisterDecoder_, nullptr);
    if (handler && unregisterDecoder) notifyListener(unregisterDecoder, handler);
}

QCoro::Task<> GameStreamAudioAdapter::disposeBackend() {
    const auto self = shared_from_this();
    if (backendDisposed_) co_return;
    // Set before the first wait, so a second caller returns at once rather than disposing twice.
    backendDisposed_ = true;
    std::optional<QString> failure;
    BoundedTask disposal = [backend = backend_]() -> QCoro::Task<> {
        if (auto disposed = co_await backend->dispose(); !disposed) {
            throw std::runtime_error(disposed.error().message.toStdString());
        }
    };
    BoundedTaskHandlers handlers{.onError = [&failure](std::exception_ptr error) { failure = describeFailure(error); }};
    const auto outcome =
        co_await runBoundedTask(clock_, std::move(disposal), kBackendDisposeLimit, std::move(handlers));
    if (outcome == BoundedTaskOutcome::TimedOut) failure = QStringLiteral("no answer within 3 s");
    // An earlier failure keeps its message, and a disposed adapter stays disposed.
    if (failure && state_.phase != Phase::failed && state_.phase != Phase::disposed) {
        setState({Phase::failed, QStringLiteral("Native audio disposal failed: ") + *failure});
    }
}

// The state is stored first, so a listener that looks at the adapter sees the new one.
void GameStreamAudioAdapter::setState(GameStreamAudioAdapterState state) {
    state_ = std::move(state);
    notifyListener(onStateChanged_, state_);
}

}  // namespace lumaris::app
