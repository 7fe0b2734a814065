#include "gamestream/gamestream_video_receiver.hpp"

#include <QCoreApplication>
#include <QThread>

#include <mutex>
#include <utility>

#include "core/async_result_wait.hpp"

namespace lumaris::app {

// Runs one worker on its own event loop. The thread object itself stays on the UI loop: what the
// worker reports is posted to it, so it reaches the receiver only while the receiver listens.
// Nobody waits for the thread: once it has ended, its object deletes itself on the UI loop.
class GameStreamVideoReceiverThread final : public QThread {
public:
    explicit GameStreamVideoReceiverThread(GameStreamVideoReceiverInit init) : init_(std::move(init)) {
        setObjectName(QStringLiteral("gs-video-receiver"));
        connect(this, &QThread::finished, this, &QObject::deleteLater);
    }

    // Whether the worker runs, once it has started or failed to. Any thread.
    std::optional<bool> started() {
        const std::lock_guard lock(workerMutex_);
        return started_;
    }

    // UI loop: queues `command` on the worker's loop, or drops it once that loop has ended. Posting
    // to a thread that is tearing its event loop down is not safe, so the thread cannot get past
    // the end of its loop while a command is being posted.
    void post(std::function<void(GameStreamVideoReceiveWorker&)> command) {
        const std::lock_guard lock(workerMutex_);
        if (worker_ == nullptr) return;
        GameStreamVideoReceiveWorker* worker = worker_;
        QMetaObject::invokeMethod(
            worker, [worker, command = std::move(command)] { command(*worker); }, Qt::QueuedConnection);
    }

    // UI loop; cleared when the receiver goes.
    std::function<void(bool started)> onStarted;
    std::function<void(GameStreamVideoWorkerEvent event)> onEvent;

protected:
    void run() override {
        GameStreamVideoReceiveWorker worker(std::move(init_), [this](GameStreamVideoWorkerEvent event) {
            QMetaObject::invokeMethod(
                this,
                [this, event = std::move(event)]() mutable {
                    if (onEvent) onEvent(std::move(event));
                },
                Qt::QueuedConnection);
        });
        const bool started = worker.start();
        {
            const std::lock_guard lock(workerMutex_);
            if (started) worker_ = &worker;
            started_ = started;
        }
        QMetaObject::invokeMethod(
            this,
            [this, started] {
                if (onStarted) onStarted(started);
            },
            Qt::QueuedConnection);
        if (started && !isInterruptionRequested()) exec();
        const std::lock_guard lock(workerMutex_);
        worker_ = nullptr;
    }

private:
    GameStreamVideoReceiverInit init_;
    std::mutex workerMutex_;
    GameStreamVideoReceiveWorker* worker_ = nullptr;
    std::optional<bool> started_;
};

namespace {

QString millisecondsText(std::chrono::microseconds age) {
    const QString text = QString::number(double(age.count()) / 1000.0, 'g', QLocale::FloatingPointShortest);
    return text.contains(u'.') || text.contains(u'e') ? text : text + QStringLiteral(".0");
}

}  // namespace

GameStreamVideoReceiver::GameStreamVideoReceiver(Clock& clock, GameStreamMicrosecondClock microseconds)
    : clock_(clock), microseconds_(std::move(microseconds)) {}

QCoro::Task<std::shared_ptr<GameStreamVideoReceiver>> GameStreamVideoReceiver::start(Clock& clock,
                                                                                     GameStreamVideoReceiverInit init) {
    std::shared_ptr<GameStreamVideoReceiver> receiver(new GameStreamVideoReceiver(clock, init.microseconds));
    auto* thread = new GameStreamVideoReceiverThread(std::move(init));
    receiver->thread_ = thread;
    GameStreamVideoReceiver* self = receiver.get();
    thread->onEvent = [self](GameStreamVideoWorkerEvent event) { self->handleEvent(std::move(event)); };
    const auto reported = std::make_shared<AsyncResult<bool>>();
    thread->onStarted = [reported](bool started) { reported->settle(started); };
    thread->start();
    // The worker only binds a socket and starts its timers: its answer comes at once.
    auto waiting = awaitResultWithin(clock, reported, kStartLimit);
    std::optional<bool> started = co_await std::move(waiting);
    // What the worker itself says counts, also when a busy loop took its answer only after the limit.
    if (!started && receiver->thread_) started = receiver->thread_->started();
    if (started != true) co_return std::shared_ptr<GameStreamVideoReceiver>();
    // The caller sets the callbacks as it resumes; what the worker said until then follows on the
    // loop's next turn.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = std::weak_ptr(receiver)] {
            if (const auto listening = weak.lock()) listening->listen();
        },
        Qt::QueuedConnection);
    co_return receiver;
}

GameStreamVideoReceiver::~GameStreamVideoReceiver() {
    stop();
    if (!thread_) return;
    thread_->onStarted = nullptr;
    // A worker still starting never runs its loop, and a running one ends it now; its socket closes
    // with it.
    thread_->requestInterruption();
    thread_->quit();
}

void GameStreamVideoReceiver::send(std::function<void(GameStreamVideoReceiveWorker&)> command) {
    if (!stopped_ && thread_) thread_->post(std::move(command));
}

void GameStreamVideoReceiver::punch() {
    send([](GameStreamVideoReceiveWorker& worker) { worker.punch(); });
}

void GameStreamVideoReceiver::requestReflexive(const QString& stunHost) {
    send([stunHost](GameStreamVideoReceiveWorker& worker) { worker.stun(stunHost, kStunPort); });
}

QCoro::Task<std::optional<QString>> GameStreamVideoReceiver::reflexiveAddress() {
    co_return co_await awaitResultWithin(clock_, reflexive_, kReflexiveLimit, std::optional<QString>());
}

void GameStreamVideoReceiver::stop() {
    if (stopped_) return;
    send([](GameStreamVideoReceiveWorker& worker) { worker.stop(); });
    stopped_ = true;
    if (!thread_) return;
    thread_->onEvent = nullptr;
    terminate_ = clock_.startTimer(kTerminateDelay, [thread = thread_] {
        if (thread) thread->quit();
    });
}

void GameStreamVideoReceiver::acknowledge(std::int64_t handoffId, bool accepted) {
    send([handoffId, accepted](GameStreamVideoReceiveWorker& worker) { worker.acknowledge(handoffId, accepted); });
}

void GameStreamVideoReceiver::listen() {
    listening_ = true;
    for (auto& event : std::exchange(early_, {})) handleEvent(std::move(event));
}

void GameStreamVideoReceiver::handleEvent(GameStreamVideoWorkerEvent event) {
    if (stopped_) return;
    if (!listening_) {
        early_.push_back(std::move(event));
        return;
    }
    if (auto* dispatch = std::get_if<GameStreamVideoHandoffDispatch>(&event)) return handleFrame(std::move(*dispatch));
    if (const auto* idr = std::get_if<GameStreamVideoWorkerIdr>(&event)) {
        if (onIdr) onIdr(idr->reason);
    } else if (const auto* stats = std::get_if<GameStreamVideoWorkerStats>(&event)) {
        if (onStats) onStats(*stats);
    } else if (const auto* log = std::get_if<GameStreamVideoWorkerLog>(&event)) {
        if (onLog) onLog(log->text);
    } else if (const auto* stun = std::get_if<GameStreamVideoWorkerStun>(&event)) {
        reflexive_->settle(stun->address);
    }
}

void GameStreamVideoReceiver::handleFrame(GameStreamVideoHandoffDispatch dispatch) {
    const GameStreamVideoHandoffFrame& frame = dispatch.frame;
    const std::int64_t now = microseconds_();
    const std::chrono::microseconds age(std::max<std::int64_t>(0, now - frame.assembledAtUs));
    const bool stale = isGameStreamVideoHandoffStale(now, frame.assembledAtUs);
    if (onHandoffAge) onHandoffAge(age, stale);
    if (stale) {
        if (onLog) {
            onLog(QStringLiteral("Dropping stale GameStream handoff (frame=%1, age=%2ms)")
                      .arg(frame.frameIndex)
                      .arg(millisecondsText(age)));
        }
        return acknowledge(dispatch.handoffId, false);
    }
    if (!onFrame) return acknowledge(dispatch.handoffId, false);
    try {
        onFrame(frame.bytes, frame.frameIndex, frame.timestamp, frame.isKeyframe, frame.packetCount);
    } catch (...) {
        acknowledge(dispatch.handoffId, false);
        throw;
    }
    acknowledge(dispatch.handoffId, true);
}

}  // namespace lumaris::app
