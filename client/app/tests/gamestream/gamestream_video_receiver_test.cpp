/*
 * Sends sealed video frames over local UDP to the receive worker and checks what comes out on the
 * UI side. The host socket learns the worker's port from its punch and sends datagrams; the worker
 * rebuilds the frames and hands them on one at a time. One test runs the worker bare and records
 * its events, while the others go through the receiver and its callbacks. Acknowledgements flow
 * back to the worker, so a silent or late UI leads to drops and a key frame request. Hooks in the
 * crypto factory and the clock let a test hold the worker at a chosen point.
 */
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_video_receiver.hpp"
#include "native_host_bridge.hpp"
#include "qt_printers.hpp"
#include "video_datagram_sealer.hpp"

// The receive worker on a thread of its own, fed over loopback by a socket that plays the host
// and seals frames as the host does.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::VideoLayout;
using testing::waitUntil;
using testing::waitWithin;
using Bytes = std::vector<std::uint8_t>;

GameStreamSessionKeys workerKeys() {
    std::array<std::uint8_t, 16> video{}, audio{}, iv{};
    // The three fills differ, so that the video key and the IV cannot be mixed up unnoticed.
    video.fill('w');
    audio.fill('x');
    iv.fill('y');
    return {GameStreamKey(video), GameStreamKey(audio), GameStreamKey(iv)};
}

// The host's video port: it learns the worker's port from its punch and sends it frames.
class VideoHostSocket {
public:
    // Port 0 lets the system choose a free port, which init() passes on to the worker.
    VideoHostSocket() { socket_.bind(QHostAddress::LocalHost, 0); }

    quint16 port() const { return socket_.localPort(); }

    // Waits for the worker's punch; false when none came.
    bool awaitPunch() {
        // Zero means no punch so far. sendFrame() uses the port found here, so this has to succeed
        // before the first frame is sent.
        return waitUntil([this] {
            while (socket_.hasPendingDatagrams()) workerPort_ = quint16(socket_.receiveDatagram().senderPort());
            return workerPort_ != 0;
        });
    }

    Bytes sendFrame(std::uint32_t frameIndex, bool keyframe, std::size_t size = 600,
                    VideoLayout layout = VideoLayout::raw, std::optional<std::size_t> missing = std::nullopt) {
        // The content depends on the frame index, so a frame delivered in place of another shows
        // when the caller compares the returned plain bytes.
        const Bytes bytes = testing::videoBytes(size, frameIndex + 7);
        const auto datagrams = testing::sealVideoFrame(bytes, frameIndex, keyframe, layout, keys_);
        for (std::size_t k = 0; k < datagrams.size(); ++k) {
            // An empty optional is unequal to any index, so without `missing` no datagram is left
            // out; with it, exactly that one is lost on the way.
            if (k != missing) socket_.writeDatagram(datagrams[k], QHostAddress::LocalHost, workerPort_);
        }
        return bytes;
    }

    // Passes the same key and IV that sendFrame() seals with, and this socket's port. A test can
    // put in its own clock, which the worker and the receiver both read.
    GameStreamVideoReceiverInit init(GameStreamMicrosecondClock microseconds = gameStreamTraceMicroseconds) const {
        return {.videoKey = keys_.sessionKey,
                .iv = keys_.iv,
                .host = QStringLiteral("127.0.0.1"),
                .videoPort = port(),
                .sessionId = 9,
                .crypto =
                    [] {
                        // The first member stays empty, and the worker then logs in-process
                        // AES-GCM. The second supplies the library function that rebuilds lost
                        // datagrams from parity.
                        return GameStreamWorkerCrypto{{}, testing::nativeHostBridge().fecReconstruct()};
                    },
                .microseconds = std::move(microseconds)};
    }

private:
    const GameStreamSessionKeys keys_ = workerKeys();
    QUdpSocket socket_;
    quint16 workerPort_ = 0;
};

// What a worker sent towards the UI loop, recorded on the worker's thread; nothing is
// acknowledged, as when the UI loop is busy.
struct RecordedWorkerEvents {
    std::mutex mutex;
    std::vector<GameStreamVideoWorkerEvent> events;

    // Returns copies in the order of arrival, made under the lock, so a test can examine them
    // while the worker keeps recording.
    template <typename Event>
    std::vector<Event> all() {
        const std::scoped_lock lock(mutex);
        std::vector<Event> found;
        for (const auto& event : events) {
            if (const auto* typed = std::get_if<Event>(&event)) found.push_back(*typed);
        }
        return found;
    }
};

TEST(GameStreamVideoReceiveWorkerTest, AnUnacknowledgedFrameQueuesSeventyTwoAndTheNextDropsThemAllWithOneRequest) {
    VideoHostSocket host;
    RecordedWorkerEvents recorded;
    std::atomic<GameStreamVideoReceiveWorker*> running{nullptr};
    std::unique_ptr<QThread> thread(QThread::create([init = host.init(), &recorded, &running]() mutable {
        // The worker is built inside the thread function so that it belongs to this thread and
        // queued calls to it run here.
        GameStreamVideoReceiveWorker worker(std::move(init), [&recorded](GameStreamVideoWorkerEvent event) {
            const std::scoped_lock lock(recorded.mutex);
            recorded.events.push_back(std::move(event));
        });
        if (!worker.start()) return;
        // Published after a successful start. If the start fails, the pointer stays null and the
        // test's wait for it times out.
        running = &worker;
        QEventLoop loop;
        // Keeps the worker alive on this stack and delivers its queued calls until the thread is
        // told to end.
        loop.exec();
    }));
    thread->start();
    ASSERT_TRUE(waitUntil([&] { return running != nullptr; }));
    GameStreamVideoReceiveWorker* worker = running;
    // The worker belongs to the other thread, so its methods are posted to that thread's loop and
    // not called from here.
    QMetaObject::invokeMethod(
        worker, [worker] { worker->punch(); }, Qt::QueuedConnection);
    ASSERT_TRUE(host.awaitPunch());

    host.sendFrame(0, true);
    // Frame 0 is handed over and stays unacknowledged, frames 1 to 72 fill the queue, and frame 73
    // overflows it.
    for (std::uint32_t frame = 1; frame <= 73; ++frame) host.sendFrame(frame, false);
    const auto droppedAll = [&] {
        // The drops can be spread over several statistics events, so they are added up.
        std::int64_t drops = 0;
        for (const auto& stats : recorded.all<GameStreamVideoWorkerStats>()) drops += stats.handoffDrops;
        return drops;
    };
    ASSERT_TRUE(waitUntil([&] { return droppedAll() >= 73; }, 10s)) << droppedAll() << " hand-off drops";

    const auto dispatched = recorded.all<GameStreamVideoHandoffDispatch>();
    ASSERT_EQ(dispatched.size(), 1u) << "one frame in the UI's hands";
    EXPECT_EQ(dispatched.front().frame.frameIndex, 0u);
    EXPECT_TRUE(dispatched.front().frame.isKeyframe);
    EXPECT_EQ(droppedAll(), 73) << "the 72 queued frames and the one that overflowed";
    const auto requests = recorded.all<GameStreamVideoWorkerIdr>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().reason, QStringLiteral("video handoff fell behind the live edge"));

    // Acknowledged now, the frame in flight leaves nothing to send: the queue is gone.
    const std::int64_t id = dispatched.front().handoffId;
    // Calls queued to one object run in the order they were posted, so the acknowledgement is
    // handled before the stop. A frame still queued would show up as a second dispatch once the
    // thread has ended.
    QMetaObject::invokeMethod(
        worker, [worker, id] { worker->acknowledge(id, true); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        worker, [worker] { worker->stop(); }, Qt::QueuedConnection);
    ASSERT_TRUE(thread->wait(QDeadlineTimer(10s)));
    EXPECT_EQ(recorded.all<GameStreamVideoHandoffDispatch>().size(), 1u);
}

// A worker that runs `hook` on its own thread when it is about to start: it may hold it there.
GameStreamVideoReceiverInit workerHeldAtStart(const VideoHostSocket& host, std::function<void()> hook) {
    GameStreamVideoReceiverInit init = host.init();
    // Moves the original factory into a new one that runs the hook first, so the start goes on
    // normally as soon as the hook returns.
    init.crypto = [hook = std::move(hook), crypto = std::move(init.crypto)] {
        hook();
        return crypto();
    };
    return init;
}

// Runs until `released` holds, on a worker's thread; 30 s at most, so that a test that never
// releases it fails instead of hanging.
void holdWorkerUntil(const std::atomic<bool>& released) {
    for (int waited = 0; waited < 30'000 && !released; ++waited) std::this_thread::sleep_for(1ms);
}

TEST(GameStreamVideoReceiverLifecycleTest, StartingLeavesTheCallersLoopRunningUntilTheWorkerIsReady) {
    SystemClock clock;
    VideoHostSocket host;
    std::atomic<bool> loopRan = false;
    // The worker can start only once the caller's loop has turned.
    QTimer::singleShot(0, qApp, [&loopRan] { loopRan = true; });
    // If start() blocked this thread, the timer could not fire and the hook would go on holding
    // the worker, so no ready receiver would come back in time.
    const auto receiver = waitWithin(
        GameStreamVideoReceiver::start(clock, workerHeldAtStart(host, [&loopRan] { holdWorkerUntil(loopRan); })));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_NE(*receiver, nullptr) << "the start waited with the loop held";
}

TEST(GameStreamVideoReceiverLifecycleTest, AWorkerStillStartingAtTheLimitIsLeftToEndByItself) {
    testing::FakeClock clock;
    VideoHostSocket host;
    std::atomic<bool> released = false;
    std::atomic<QThread*> starting = nullptr;
    auto start = GameStreamVideoReceiver::start(clock, workerHeldAtStart(host, [&] {
                                                    starting = QThread::currentThread();
                                                    holdWorkerUntil(released);
                                                }));
    // The worker is now held in its crypto factory and cannot report ready, so moving the clock to
    // the limit is sure to end the start first.
    ASSERT_TRUE(waitUntil([&] { return starting != nullptr; }));
    // A QPointer turns null when its object is destroyed, which lets the test watch a thread it
    // does not own.
    const QPointer<QThread> thread = starting.load();
    clock.advance(GameStreamVideoReceiver::kStartLimit);
    const auto receiver = waitWithin(std::move(start));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(*receiver, nullptr);
    EXPECT_FALSE(thread.isNull()) << "nothing waited for the worker";

    // Released, the worker starts, finds it is not wanted and ends; its thread goes with it.
    released = true;
    // The hook refers to local variables of this test, so the thread has to be gone before the
    // test returns.
    EXPECT_TRUE(waitUntil([&] { return thread.isNull(); }));
}

class GameStreamVideoReceiverTest : public ::testing::Test {
protected:
    // A fatal assertion in here returns from this helper alone, which is why the tests wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    void start(GameStreamMicrosecondClock microseconds = gameStreamTraceMicroseconds) {
        // A wait that runs out and a start that fails both end as a null pointer here.
        receiver =
            waitWithin(GameStreamVideoReceiver::start(clock, host.init(std::move(microseconds)))).value_or(nullptr);
        ASSERT_TRUE(receiver) << "the worker reported ready";
        // The handlers are set before the punch. The host cannot send until the punch tells it the
        // port, so no frame gets ahead of them.
        receiver->onFrame = [this](const QByteArray& bytes, std::uint32_t frameIndex, std::uint32_t, bool isKeyframe,
                                   std::uint32_t) {
            frames.push_back({Bytes(bytes.begin(), bytes.end()), frameIndex, isKeyframe});
        };
        receiver->onIdr = [this](const QString& reason) { requests.push_back(reason); };
        receiver->onStats = [this](const GameStreamVideoWorkerStats& second) {
            // A report covers the time since the one before, so the totals are built up here.
            stats.packetsReceived += second.packetsReceived;
            stats.parityRepairs += second.parityRepairs;
            stats.handoffDrops += second.handoffDrops;
        };
        receiver->onHandoffAge = [this](std::chrono::microseconds age, bool stale) {
            if (stale) staleAges.push_back(age);
        };
        receiver->onLog = [this](const QString& text) { logs.push_back(text); };
        receiver->punch();
        ASSERT_TRUE(host.awaitPunch());
    }

    struct Frame {
        Bytes bytes;
        std::uint32_t index = 0;
        bool isKeyframe = false;
    };

    SystemClock clock;
    VideoHostSocket host;
    std::shared_ptr<GameStreamVideoReceiver> receiver;
    std::vector<Frame> frames;
    std::vector<QString> requests;
    std::vector<QString> logs;
    std::vector<std::chrono::microseconds> staleAges;
    GameStreamVideoWorkerStats stats;
};

TEST_F(GameStreamVideoReceiverTest, FramesArriveWholeAndInOrderWithParityRepairedByTheLibrary) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<Bytes> sent;
    sent.push_back(host.sendFrame(0, true, 5000));
    // Frame 1 travels without its datagram 1 and frame 2 without its datagram 3, which makes the
    // two repairs expected below. Statistics arrive apart from the frames, so the wait covers
    // both.
    sent.push_back(host.sendFrame(1, false, 5000, VideoLayout::parity, 1));
    sent.push_back(host.sendFrame(2, false, 40'000, VideoLayout::multiBlock, 3));
    sent.push_back(host.sendFrame(3, false));
    ASSERT_TRUE(waitUntil([&] { return frames.size() == sent.size() && stats.parityRepairs >= 2; }))
        << frames.size() << " frames, " << stats.parityRepairs << " repairs";
    for (std::size_t k = 0; k < sent.size(); ++k) {
        // Index and content must match by position, so frame 3, which needs no repair, may not
        // overtake the repaired ones.
        EXPECT_EQ(frames[k].index, k);
        EXPECT_EQ(frames[k].bytes, sent[k]) << "frame " << k;
    }
    EXPECT_TRUE(frames[0].isKeyframe);
    // A loss that parity can repair must not cost a key frame.
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(stats.handoffDrops, 0);
    EXPECT_NE(std::ranges::find(logs, QStringLiteral("GameStream video crypto: in-process AES-GCM")), logs.end());

    receiver->stop();
    EXPECT_TRUE(receiver->isStopped());
}

TEST_F(GameStreamVideoReceiverTest, AHandOffSixHundredMillisecondsOldIsRefusedAndTheGateWaitsForAKeyFrame) {
    // The UI loop reads the trace clock 600 ms ahead of the worker: every hand-off arrives that old.
    const QThread* ui = QThread::currentThread();
    ASSERT_NO_FATAL_FAILURE(
        start([ui] { return gameStreamTraceMicroseconds() + (QThread::currentThread() == ui ? 600'000 : 0); }));
    host.sendFrame(0, true);
    // The age is noted on the UI side, while the request comes back from the worker after the
    // refusal, so the wait needs both.
    ASSERT_TRUE(waitUntil([&] { return !staleAges.empty() && !requests.empty(); }));
    // Both frames depend on the refused frame 0, so the gate drops them in the worker. They are
    // not handed over, and the number of stale ages stays at one.
    host.sendFrame(1, false);
    host.sendFrame(2, false);
    ASSERT_TRUE(waitUntil([&] { return stats.handoffDrops >= 2; }, 5s)) << stats.handoffDrops;

    EXPECT_TRUE(frames.empty());
    ASSERT_EQ(staleAges.size(), 1u) << "nothing more is handed over before a key frame";
    EXPECT_GE(staleAges.front(), 600ms);
    EXPECT_EQ(requests, std::vector<QString>{QStringLiteral("video handoff fell behind the live edge")});
    // The age in milliseconds with its fraction: 600 and what the crossing itself took.
    const QRegularExpression staleLine(
        QStringLiteral(R"(^Dropping stale GameStream handoff \(frame=0, age=(6\d\d)\.\d+ms\)$)"));
    // The pattern accepts 600 to 699 ms, which leaves just under 100 ms for the crossing.
    EXPECT_EQ(std::ranges::count_if(logs, [&](const QString& line) { return staleLine.match(line).hasMatch(); }), 1)
        << logs.back().toStdString();
}

TEST_F(GameStreamVideoReceiverTest, AStunProbeNobodyAnswersGivesNoAddressForTheReceiversLife) {
    ASSERT_NO_FATAL_FAILURE(start());
    receiver->requestReflexive(QStringLiteral("127.0.0.1"));
    // The worker answers nothing after its 700 ms; the wait itself is bounded by 900 ms.
    for (int ask = 0; ask < 2; ++ask) {
        // The outer optional says that the wait ended, the inner one whether there is an address.
        // The second round sends no new request, so it shows that the missing answer is
        // remembered.
        const auto address = waitWithin(receiver->reflexiveAddress());
        ASSERT_TRUE(address.has_value());
        EXPECT_FALSE(address->has_value());
    }
}

TEST_F(GameStreamVideoReceiverTest, DestroyingTheReceiverOfABusyWorkerLeavesTheWorkerToEndByItself) {
    const QThread* ui = QThread::currentThread();
    std::atomic<bool> armed = false;
    std::atomic<bool> released = false;
    std::atomic<QThread*> busy = nullptr;
    // The worker reads the clock as it hands a frame on: there it is held once armed.
    ASSERT_NO_FATAL_FAILURE(start([&] {
        // The thread is tested first so that a clock reading on the UI thread cannot use up
        // `armed`. The exchange lets a single reading hold the worker, which can then run on to
        // its end after the release.
        if (QThread::currentThread() != ui && armed.exchange(false)) {
            busy = QThread::currentThread();
            holdWorkerUntil(released);
        }
        return gameStreamTraceMicroseconds();
    }));
    // Set after start(), because a clock reading while the worker starts would otherwise hold it
    // too early.
    armed = true;
    host.sendFrame(0, true);
    ASSERT_TRUE(waitUntil([&] { return busy != nullptr; }));
    const QPointer<QThread> thread = busy.load();

    receiver.reset();
    EXPECT_FALSE(thread.isNull()) << "nothing waited for the worker";
    released = true;
    // The clock function refers to this test's local variables, so the worker's thread must have
    // ended before they go. The check for frames after it is then final.
    EXPECT_TRUE(waitUntil([&] { return thread.isNull(); }));
    EXPECT_TRUE(frames.empty()) << "the frame in hand reached a receiver that was gone";
}

}  // namespace
}  // namespace lumaris::app
