#include <gtest/gtest.h>

#include <QPainter>
#include <QRegularExpression>
#include <QThread>
#include <QWidget>
#include <QtEndian>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "await_task.hpp"
#include "native_host_bridge.hpp"
#include "native_host_video_stream.hpp"
#include "qt_printers.hpp"
#include "session_log_capture.hpp"

// The viewer's video path end to end on loopback: the real native host streams its synthetic
// display (grey, with a white bar that moves right); the session's receive worker receives,
// opens, repairs and assembles the frames, the adapter hands them over the video channel to the
// program's own decoder, and the engine texture it draws into shows the picture. Or the program
// runs the library's native receiver, which feeds the decoder without App.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::driveUntil;
using testing::waitWithin;

// Forwards the host's video port: what the viewer sends goes on to the host, what the host sends
// comes back to the viewer, less a random share of it. It can also break the next frame beyond
// what its parity repairs. It runs on a thread of its own with a deep receive buffer, as a
// network would: a viewer whose UI loop is busy must not lose datagrams to the relay itself.
class LossyVideoRelay {
public:
    LossyVideoRelay(quint16 hostPort, double lossRate) : hostPort_(hostPort), lossRate_(lossRate) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int bufferBytes = 8 << 20;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        sockaddr_in address = loopback(0);
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        forwarder_ = std::jthread([this](std::stop_token stop) { forward(stop); });
    }
    ~LossyVideoRelay() {
        forwarder_.request_stop();
        forwarder_.join();
        ::close(socket_);
    }
    LossyVideoRelay(const LossyVideoRelay&) = delete;
    LossyVideoRelay& operator=(const LossyVideoRelay&) = delete;

    quint16 port() const { return port_; }
    int dropped() const { return dropped_; }
    int brokenFrames() const { return brokenFrames_; }
    // The next frame keeps only its last datagram when it has three or more (the viewer sees an
    // incomplete frame), and none otherwise (the viewer sees a gap in the frame indices).
    void breakNextFrame() { breaking_ = true; }
    // From now on every datagram of a key frame is lost (frame type, byte 1, is 1).
    void dropKeyFrames() { droppingKeyFrames_ = true; }

private:
    static sockaddr_in loopback(quint16 port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void forward(const std::stop_token& stop) {
        std::array<uchar, 2048> buffer{};
        quint16 viewerPort = 0;
        while (!stop.stop_requested()) {
            pollfd readable{.fd = socket_, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 50) <= 0) continue;
            sockaddr_in sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t size = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (size < 0) continue;
            const std::span<const uchar> datagram(buffer.data(), std::size_t(size));
            quint16 to = hostPort_;
            if (ntohs(sender.sin_port) == hostPort_) {
                if (viewerPort == 0) continue;
                if (beyondParity(datagram) || isDroppedKeyFrame(datagram) ||
                    std::bernoulli_distribution(lossRate_)(random_)) {
                    ++dropped_;
                    continue;
                }
                to = viewerPort;
            } else {
                viewerPort = ntohs(sender.sin_port);
            }
            const sockaddr_in target = loopback(to);
            ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof target);
        }
    }

    // The header is not encrypted: packet index (u16 at 2), frame index (u32 at 4), packet count
    // (u16 at 12).
    bool beyondParity(std::span<const uchar> datagram) {
        if (datagram.size() < 16) return false;
        const auto packet = qFromLittleEndian<quint16>(datagram.data() + 2);
        const auto frame = qFromLittleEndian<quint32>(datagram.data() + 4);
        const auto count = qFromLittleEndian<quint16>(datagram.data() + 12);
        if (packet == 0 && breaking_.exchange(false)) {
            broken_ = frame;
            ++brokenFrames_;
        }
        return broken_ == frame && (packet + 1 < count || count < 3);
    }

    bool isDroppedKeyFrame(std::span<const uchar> datagram) const {
        return droppingKeyFrames_ && datagram.size() >= 16 && datagram[1] == 1;
    }

    int socket_ = -1;
    quint16 port_ = 0;
    const quint16 hostPort_;
    const double lossRate_;
    std::mt19937 random_{5};
    std::atomic<int> dropped_ = 0;
    std::atomic<int> brokenFrames_ = 0;
    std::atomic<bool> breaking_ = false;
    std::atomic<bool> droppingKeyFrames_ = false;
    std::optional<quint32> broken_;
    std::jthread forwarder_;
};

// Every frame the library's native receiver hands the program, from taking to release.
struct NativeFrameLedger {
    std::mutex mutex;
    std::set<const LumarisGsReceivedVideoFrame*> held;
    int taken = 0;
    int released = 0;
    int releasedUnheld = 0;

    LumarisGsReceivedVideoFrame* (*take)(std::uint64_t) = nullptr;
    void (*release)(LumarisGsReceivedVideoFrame*) = nullptr;
};

NativeFrameLedger& frameLedger() {
    static NativeFrameLedger ledger;
    return ledger;
}

LumarisGsReceivedVideoFrame* takeCountedFrame(std::uint64_t handle) {
    NativeFrameLedger& ledger = frameLedger();
    LumarisGsReceivedVideoFrame* frame = ledger.take(handle);
    if (frame != nullptr) {
        const std::scoped_lock lock(ledger.mutex);
        ledger.held.insert(frame);
        ++ledger.taken;
    }
    return frame;
}

void releaseCountedFrame(LumarisGsReceivedVideoFrame* frame) {
    NativeFrameLedger& ledger = frameLedger();
    {
        const std::scoped_lock lock(ledger.mutex);
        if (ledger.held.erase(frame) == 0) ++ledger.releasedUnheld;
        ++ledger.released;
    }
    ledger.release(frame);
}

// The built library's native receiver as the program binds it, with its frames counted.
std::shared_ptr<const program::GameStreamVideoReceiverBridge> countedReceiverBridge() {
    static const auto bridge = []() -> std::shared_ptr<const program::GameStreamVideoReceiverBridge> {
        void* library = dlopen(LUMARIS_NATIVE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        const auto bind = [library]<typename Function>(Function& function, const char* name) {
            function = reinterpret_cast<Function>(dlsym(library, name));
        };
        NativeFrameLedger& ledger = frameLedger();
        bind(ledger.take, "lumaris_gs_video_receiver_take_frame");
        bind(ledger.release, "lumaris_gs_video_receiver_frame_free");
        program::GameStreamVideoReceiverBridge::Functions functions;
        bind(functions.start, "lumaris_gs_video_receiver_start");
        bind(functions.command, "lumaris_gs_video_receiver_command");
        bind(functions.snapshot, "lumaris_gs_video_receiver_snapshot");
        bind(functions.freeString, "lumaris_gs_video_receiver_string_free");
        bind(functions.stop, "lumaris_gs_video_receiver_stop");
        functions.takeFrame = takeCountedFrame;
        functions.freeFrame = releaseCountedFrame;
        return std::make_shared<const program::GameStreamVideoReceiverBridge>(functions);
    }();
    return bridge;
}

program::GameStreamVideoPlatform countedVideoPlatform() {
    program::GameStreamVideoPlatform platform = program::systemGameStreamVideoPlatform();
    platform.receiverBridge = countedReceiverBridge;
    return platform;
}

// What the remote view does with the texture: draws its newest image whenever it is told of one.
class TextureView final : public QWidget {
public:
    TextureView(engine::TextureRegistry& registry, std::int64_t textureId) : registry_(registry), id_(textureId) {
        QObject::connect(&registry, &engine::TextureRegistry::frameAvailable, this, [this](qint64 id) {
            if (id == id_) update();
        });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (const auto texture = registry_.texture(id_)) {
            const QImage image = texture->copyPixelBuffer();
            if (!image.isNull()) painter.drawImage(rect(), image);
        }
    }

private:
    engine::TextureRegistry& registry_;
    const std::int64_t id_;
};

// What the session logged above debug level, one line each: the story of a failed wait.
QString sessionEvents(const testing::SessionLogCapture& log) {
    QStringList events = log.lines();
    events.removeIf([](const QString& line) { return line.startsWith(u"DEBUG "); });
    return events.join(u'\n');
}

class GameStreamVideoEndToEndTest : public ::testing::Test, protected testing::NativeHostVideoStream {
protected:
    GameStreamVideoEndToEndTest() : NativeHostVideoStream(countedVideoPlatform()) {}

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_F(GameStreamVideoEndToEndTest, TheHostsPictureReachesTheTexture) {
    ASSERT_NO_FATAL_FAILURE(compose());
    ASSERT_TRUE(connect()) << session->state().errorMessage.value_or(QString()).toStdString();
    const std::int64_t textureId = adapter->state().surface->textureId();
    TextureView view(engineHost.textureRegistry(), textureId);
    view.resize(640, 360);
    view.show();

    ASSERT_TRUE(driveUntil(
        clock, [&] { return decodedFrames >= 30; }, 12'000))
        << decodedFrames << " frames";
    EXPECT_EQ(firstFrames, 1);
    EXPECT_TRUE(media->videoByWorker()) << "video is read off the UI loop";
    EXPECT_EQ(adapter->state().phase, GameStreamVideoAdapterPhase::ready);
    const GameStreamVideoStatistics& statistics = media->videoStatistics();
    EXPECT_GE(statistics.framesAssembled, 30);
    EXPECT_EQ(statistics.decryptionFailures, 0);
    EXPECT_EQ(media->receptionCounters().packetsLost, 0) << "loopback loses nothing";
    EXPECT_EQ(session->state().width, 640);
    EXPECT_EQ(session->state().height, 360);

    // The synthetic display: grey everywhere but one bright bar, 32 of the display's columns wide,
    // scaled down to the stream's 640.
    const QImage picture = view.grab().toImage();
    int grey = 0;
    int bright = 0;
    for (int x = 0; x < picture.width(); ++x) {
        const int value = qGray(picture.pixel(x, picture.height() / 2));
        if (std::abs(value - 0x40) <= 16) ++grey;
        if (value >= 0xE0) ++bright;
    }
    EXPECT_GE(grey, picture.width() * 8 / 10) << "grey columns";
    EXPECT_GE(bright, 4) << "the bar";
    EXPECT_LE(bright, 64) << "the bar";
}

TEST_F(GameStreamVideoEndToEndTest, UnderLossParityRepairsFramesAndEachUnrepairedLossAsksForAKeyFrame) {
    using IdrScheduler = GameStreamIdrRequestScheduler<GameStreamIdrDispatch>;
    LossyVideoRelay relay(quint16(hostPort(47998)), 0.05);
    ASSERT_NO_FATAL_FAILURE(compose(relay.port()));
    const testing::SessionLogCapture log;
    const auto started = clock.steadyNow();
    ASSERT_TRUE(connect()) << session->state().errorMessage.value_or(QString()).toStdString();

    // The frame is broken once the start-up key-frame request's window has passed: a loss inside
    // it is healed by the key frame already asked for, and its own request rightly dropped.
    ASSERT_TRUE(driveUntil(
        clock, [&] { return decodedFrames >= 10 && clock.steadyNow() - started > IdrScheduler::kMinimumInterval; },
        12'000));
    relay.breakNextFrame();

    const GameStreamVideoStatistics& statistics = media->videoStatistics();
    ASSERT_TRUE(driveUntil(
        clock,
        [&] {
            return statistics.framesAssembled >= 150 && media->statsWindow().parityRepairs >= 5 &&
                   relay.brokenFrames() == 1;
        },
        40'000))
        << statistics.framesAssembled << " frames, " << media->statsWindow().parityRepairs << " repairs, "
        << relay.brokenFrames() << " broken, " << decodedFrames << " decoded\n"
        << sessionEvents(log).toStdString();
    const int decodedAfterLoss = decodedFrames;
    ASSERT_TRUE(driveUntil(
        clock, [&] { return decodedFrames >= decodedAfterLoss + 10; }, 12'000))
        << "the picture goes on after a lost frame\n"
        << sessionEvents(log).toStdString();
    EXPECT_GT(relay.dropped(), 0);
    // Packets lost are those of frames given up; a frame lost whole is seen only as a gap.
    EXPECT_EQ(media->receptionCounters().packetsLost > 0, statistics.framesDiscarded > 0);
    EXPECT_EQ(adapter->state().phase, GameStreamVideoAdapterPhase::ready);

    // Every lost frame asked for a key frame; the scheduler sent at most one per 2 s.
    const auto requests = log.lines().filter(QStringLiteral("INFO Requested IDR frame ("));
    // Whichever sees the loss first asks: the assembler (an incomplete frame) or the adapter (a
    // gap in the frame indices it is handed).
    const auto startUpRequests = requests.filter(QStringLiteral("(initial media path synchronization)"));
    EXPECT_GE(requests.size() - startUpRequests.size(), 1) << requests.join(u'\n').toStdString();
    const auto elapsed = clock.steadyNow() - started;
    EXPECT_LE(requests.size(), 1 + elapsed / IdrScheduler::kMinimumInterval) << requests.join(u'\n').toStdString();
}

TEST_F(GameStreamVideoEndToEndTest, TheNativeReceiverFeedsTheDecoderWithItsOwnFrameMemory) {
    ASSERT_NO_FATAL_FAILURE(compose(std::nullopt, true));
    const testing::SessionLogCapture log;
    ASSERT_TRUE(connect()) << session->state().errorMessage.value_or(QString()).toStdString();
    EXPECT_TRUE(media->videoByNativeReceiver());
    EXPECT_FALSE(media->videoByWorker());

    ASSERT_TRUE(driveUntil(
        clock, [&] { return decodedFrames >= 30; }, 12'000))
        << decodedFrames << " frames";
    EXPECT_EQ(appFrames, 0) << "no frame passed through App";
    EXPECT_TRUE(nativeFailures.empty()) << nativeFailures.front().toStdString();
    EXPECT_EQ(adapter->state().phase, GameStreamVideoAdapterPhase::ready);
    EXPECT_EQ(session->state().width, 640);
    ASSERT_TRUE(driveUntil(clock, [&] { return media->videoStatistics().framesAssembled >= 30; }))
        << "the receiver's snapshots reach the session's statistics";
    EXPECT_EQ(log.lines().filter(QStringLiteral("GameStream video transport: native UDP/FEC/decoder")).size(), 1);

    // Each frame the receiver handed out was decoded from its own memory and released once.
    ASSERT_TRUE(waitWithin(adapter->dispose()));
    adapter.reset();
    NativeFrameLedger& ledger = frameLedger();
    const std::scoped_lock lock(ledger.mutex);
    EXPECT_GE(ledger.taken, decodedFrames);
    EXPECT_EQ(ledger.released, ledger.taken);
    EXPECT_TRUE(ledger.held.empty());
    EXPECT_EQ(ledger.releasedUnheld, 0);
}

TEST_F(GameStreamVideoEndToEndTest, AKeyFrameThatNeverComesFailsTheNativePathAfterTwoSecondsOfDependentVideo) {
    LossyVideoRelay relay(quint16(hostPort(47998)), 0.0);
    relay.dropKeyFrames();
    ASSERT_NO_FATAL_FAILURE(compose(relay.port(), true));
    // The receiver starts, and its wait with it, while the session connects.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(connect()) << session->state().errorMessage.value_or(QString()).toStdString();

    ASSERT_TRUE(driveUntil(
        clock, [&] { return !nativeFailures.empty(); }, 12'000))
        << "still waiting after " << relay.dropped() << " dropped key-frame datagrams";
    // The program measures its receiver's work while it waits; it gives up past 2 s of it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(nativeFailures, std::vector<QString>{QStringLiteral(
                                  "Native video receiver failed: GameStream kept receiving dependent video without "
                                  "the requested keyframe")});
    EXPECT_EQ(decodedFrames, 0);
    EXPECT_GT(relay.dropped(), 0);
    EXPECT_EQ(adapter->state().phase, GameStreamVideoAdapterPhase::failed);
}

TEST_F(GameStreamVideoEndToEndTest, HandOffsSixHundredMillisecondsOldAreRefusedAsBackPressure) {
    // The UI loop reads the trace clock 600 ms ahead of the worker: every hand-off arrives that old.
    const QThread* ui = QThread::currentThread();
    media = std::make_shared<GameStreamMediaSession>(GameStreamMediaServices{
        .clock = clock, .work = work, .workerCrypto = workerCrypto, .handoffClock = [ui] {
            return gameStreamTraceMicroseconds() + (QThread::currentThread() == ui ? 600'000 : 0);
        }});
    ASSERT_NO_FATAL_FAILURE(compose());
    const testing::SessionLogCapture log;
    std::int64_t backPressure = 0;
    ASSERT_TRUE(connect()) << session->state().errorMessage.value_or(QString()).toStdString();

    const auto stale = [&] { return log.lines().filter(QStringLiteral("Dropping stale GameStream handoff (frame=")); };
    ASSERT_TRUE(driveUntil(clock,
                           [&] {
                               backPressure = std::max(backPressure, media->statsWindow().backPressureEvents);
                               return stale().size() >= 2 && backPressure > 0;
                           }))
        << stale().size() << " stale hand-offs";
    EXPECT_TRUE(stale().first().contains(QRegularExpression(QStringLiteral(R"(, age=6\d\d\.\d+ms\)$)"))))
        << stale().first().toStdString();
    EXPECT_EQ(decodedFrames, 0);
    EXPECT_EQ(appFrames, 0);
    EXPECT_FALSE(log.lines().filter(QStringLiteral("(video handoff fell behind the live edge)")).isEmpty())
        << log.lines().join(u'\n').toStdString();
}

}  // namespace
}  // namespace lumaris::app
