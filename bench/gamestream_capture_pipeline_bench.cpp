// The native host from the screen to a viewer on loopback, at 60 frames per second asked and
// 20 Mbit/s with parity: screen capture (the synthetic display, or an Xvfb screen of the
// benchmark's own that changes every frame), colour conversion, libx264, the capture runtime, the
// packetiser, AES-GCM and the UDP send, to the library's receiver reassembling the frames.
// Reports the frames per second delivered as a share of the 60 asked, and the time from a
// frame's capture to the send of its last datagram (median and 99th percentile).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gamestream_backend_macos/macos_gamestream_backend.hpp"
#include "gamestream_host_ffi/host_async_runtime.hpp"
#include "gamestream_host_runtime/launch_session_setup.hpp"
#include "loopback_viewer.hpp"
#include "lumaris_native.h"
#include "macos/platform_access.hpp"
#include "platform_services.hpp"
#include "transport_test_support.hpp"
#include "xvfb_server.hpp"

namespace {

using namespace lumaris::service;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Goes into the mode of the launch request and also divides the delivered rate in run_capture, so
// the reported share is relative to what was asked.
constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kBitrateKbps = 20'000;
// The Xvfb screen has this size in either mode, so the 1280x720 run still starts from a 1920x1080
// screen.
constexpr std::uint32_t kScreenWidth = 1920;
constexpr std::uint32_t kScreenHeight = 1080;
constexpr auto kWarmUp = 2s;
constexpr auto kMeasured = 5s;
constexpr char kViewer[] = "viewer-1";
constexpr char kHostId[] = "host-1";

// TimingPublisher subtracts a frame's timestamp_us from this value, so both have to count
// microseconds on the same clock.
std::uint64_t monotonic_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count());
}

// Passes events on to the media output and notes, per video frame, when its publication (the
// send of its last datagram) ended, how long after its capture, and how long its encoding took.
class TimingPublisher final : public GameStreamCapturePublisher {
public:
    explicit TimingPublisher(std::shared_ptr<GameStreamCapturePublisher> inner) : inner_(std::move(inner)) {}

    asio::awaitable<void> publish(GameStreamCaptureEvent event) override {
        // The pointer leads into `event`, so the capture and encoding times are copied out before
        // the event is moved on; afterwards it must not be read.
        const auto* video = std::get_if<GameStreamVideoFrame>(&event);
        const auto captured_us = video != nullptr ? video->timestamp_us : 0;
        const auto encode_ms = video != nullptr ? video->encode_duration / 1000.0 : 0;
        co_await inner_->publish(std::move(event));
        // Zero stands for an event that is not a video frame, or for a frame without a capture
        // time; neither gives a latency to record.
        if (captured_us == 0) co_return;
        const auto sent_us = monotonic_us();
        // Taken only after the co_await, so the mutex is not held while the coroutine is suspended
        // and sends_since can read in the meantime.
        std::lock_guard lock(mutex_);
        sends_.push_back({sent_us, static_cast<double>(sent_us - captured_us) / 1000.0, encode_ms});
    }

    struct Send {
        std::uint64_t at_us;
        double latency_ms;
        double encode_ms;
    };

    // The frames sent from `from_us` on.
    std::vector<Send> sends_since(std::uint64_t from_us) const {
        // Hands out a copy made under the lock, because the capture may still be appending. The
        // time of the send decides, so a frame captured before `from_us` but sent after it is
        // included.
        std::lock_guard lock(mutex_);
        std::vector<Send> sends;
        std::ranges::copy_if(sends_, std::back_inserter(sends),
                             [&](const Send& send) { return send.at_us >= from_us; });
        return sends;
    }

private:
    const std::shared_ptr<GameStreamCapturePublisher> inner_;
    mutable std::mutex mutex_;
    std::vector<Send> sends_;
};

// Puts a TimingPublisher between the capture and the publisher it is given, and keeps a share of
// it so that the benchmark can read the timings while the session runs. Another start of a capture
// replaces the one kept.
class TimedLaunchSetup final : public LaunchSessionSetup {
public:
    asio::awaitable<PortableGameStreamCaptureRuntime::StartResult> start_capture(
        std::shared_ptr<GameStreamBackend> backend, GameStreamSessionId session,
        std::optional<GameStreamDisplayChoice> display, std::shared_ptr<GameStreamCapturePublisher> publisher,
        GameStreamCaptureDemand demand) override {
        auto timing = std::make_shared<TimingPublisher>(std::move(publisher));
        {
            // The lock covers just the assignment and is released before the co_await below.
            // `timing` is copied here and moved there, so both sides share one object.
            std::lock_guard lock(mutex_);
            publisher_ = timing;
        }
        co_return co_await LaunchSessionSetup::start_capture(std::move(backend), session, display, std::move(timing),
                                                             demand);
    }

    // Null until a capture has been started, which the caller has to check.
    std::shared_ptr<TimingPublisher> publisher() const {
        std::lock_guard lock(mutex_);
        return publisher_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<TimingPublisher> publisher_;
};

// Paints the whole X screen anew about twice per captured frame: a background whose shade moves
// and bars that move across it.
class ScreenPainter {
public:
    // xcb_connect returns an object even when it fails, so the error is asked for separately. On
    // failure no thread starts, ready() stays false, and the destructor still has a connection to
    // release.
    explicit ScreenPainter(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_) != 0) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        context_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, context_, screen_->root, 0, nullptr);
        // Started last, since paint() uses the screen and the graphics context set just above.
        thread_ = std::thread([this] { paint(); });
    }
    ~ScreenPainter() {
        // The order matters: the thread draws through the connection, so it must have ended before
        // the connection is closed.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(connection_);
    }
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    bool ready() const { return thread_.joinable(); }

private:
    // Draws straight on the root window, so no window has to be created or mapped. The requests
    // may wait in the connection's buffer until round_trip() flushes them.
    void fill(std::uint32_t colour, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
        xcb_change_gc(connection_, context_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t area{x, y, width, height};
        xcb_poly_fill_rectangle(connection_, screen_->root, context_, 1, &area);
    }

    void paint() {
        const auto width = screen_->width_in_pixels;
        const auto height = screen_->height_in_pixels;
        for (std::uint32_t tick = 0; !stop_; ++tick) {
            // The shade repeats every 64 ticks and no colour channel overflows into the next: at
            // the 63rd step 0x3f7ebd is added to 0x203040, which gives 0x5faefd.
            fill(0x203040 + (tick % 64) * 0x010203, 0, 0, width, height);
            for (std::uint32_t bar = 0; bar < 24; ++bar) {
                // Each bar has its own speed: bar 0 moves 15 pixels to the right per tick and bar
                // 23 moves 130, while all move down by 7. The remainders wrap them round at the
                // screen's edges.
                const auto x = static_cast<std::int16_t>((bar * 97 + tick * (bar + 3) * 5) % width);
                const auto y = static_cast<std::int16_t>((bar * 131 + tick * 7) % height);
                fill(0x00ff8000 ^ (bar * 0x0a1b2c), x, y, 64 + bar * 8, 48 + bar * 4);
            }
            round_trip();
            // With the round trip, a tick takes a little over 8 ms, against 16.7 ms for a frame at
            // 60 per second.
            std::this_thread::sleep_for(8ms);
        }
    }

    // A round trip, so the server has drawn the tick before the next one starts.
    void round_trip() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t context_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Creates the default platform while DISPLAY is unset, so that it finds no X screen through it,
// and then restores the variable. The value is copied first, because unsetenv may invalidate what
// getenv returned. An empty DISPLAY is left unset.
lumaris::platform::PlatformServices synthetic_platform() {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    auto services = lumaris::platform::make_default_platform();
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
    return services;
}

// The native host's runtime on its own threads with the capture backend of the installed
// platform, bound to loopback without STUN or UPnP, and one viewer launched at the mode given.
class CaptureSession {
public:
    // The platform has to be installed before this runs. A failure leaves runtime_ null, which
    // open() reports as its first check.
    CaptureSession() {
        auto runtime = lumaris::native::HostAsyncRuntime::create();
        if (!runtime) return;
        threads_ = std::move(*runtime);
        runtime_ = PortableGameStreamHostRuntime::create(
            std::make_shared<MacOsGameStreamBackend>(),
            {.executor = threads_->executor(), .blocking = threads_->blocking(), .session_setup = setup_},
            {.candidate_blocks = {testing_support::free_loopback_block()},
             .stun = NoStunServer{},
             .bind_address = asio::ip::make_address("127.0.0.1")});
    }
    ~CaptureSession() {
        // The stop runs on threads_, so it has to finish here, before the members are destroyed.
        if (runtime_) (void)threads_->block_on(runtime_->stop());
    }

    // Returns nothing on success and otherwise the reason for the failure. The steps depend on
    // each other: the host must run before it can authorise the viewer, the launch needs the token
    // from that grant, and the viewer opens on the state that inspect() gives after the launch.
    std::optional<std::string> open(std::uint32_t width, std::uint32_t height) {
        if (!runtime_) return "the host's threads did not start";
        if (!threads_->block_on(runtime_->start("Bench Mac"))) return "the host did not start";
        const auto grant = threads_->block_on(runtime_->authorize(kViewer, kHostId, false));
        if (!grant) return grant.error().message();
        PortableNvHttpRequest launch{.endpoint = NvHttpEndpoint::Launch};
        // The mode reads like "1920x1080x60". The request goes directly to the runtime's handler
        // as a parsed query, with a loopback address as its origin.
        const std::pair<const char*, std::string> query[] = {{"uniqueid", kViewer},
                                                             {"hostid", kHostId},
                                                             {"launch_token", std::string(grant->launch_token.view())},
                                                             {"mode", fmt::format("{}x{}x{}", width, height, kFps)},
                                                             {"bitrate", std::to_string(kBitrateKbps)},
                                                             {"qualityprotocol", "3"},
                                                             {"fec", "1"}};
        for (const auto& [key, value] : query) launch.query.insert(key, std::string(value));
        // A future needs a default-constructible value: the reply travels as its status.
        const auto status = threads_->block_on([](std::shared_ptr<PortableGameStreamHostRuntime> runtime,
                                                  PortableNvHttpRequest request) -> asio::awaitable<std::uint16_t> {
            const auto reply = co_await runtime->handle_parsed_control(
                std::move(request), NvHttpDirectOrigin{asio::ip::make_address("127.0.0.1")}, std::nullopt);
            // A failed call becomes 0, so it ends in the same refusal as any status other than
            // 200.
            co_return reply ? reply->status_code() : 0;
        }(runtime_, std::move(launch)));
        if (status != 200) return "the launch was refused";
        return viewer_.open(*threads_->block_on(runtime_->inspect()));
    }

    struct Run {
        double fps = 0;
        std::vector<double> latencies_ms;
        std::vector<double> encode_ms;
    };

    // Takes frames for the warm-up and then for the measured time; counts those of the latter.
    Run measure() {
        // Empties the receiver completely before each look at the clock and then sleeps briefly
        // instead of spinning. Each frame taken is owned here and has to be freed.
        const auto take_until = [this](SteadyClock::time_point end) {
            std::size_t taken = 0;
            while (SteadyClock::now() < end) {
                while (auto* frame = lumaris_gs_video_receiver_take_frame(viewer_.receiver())) {
                    ++taken;
                    lumaris_gs_video_receiver_frame_free(frame);
                }
                std::this_thread::sleep_for(200us);
            }
            return taken;
        };
        take_until(SteadyClock::now() + kWarmUp);
        // Read after the warm-up, so that the latencies leave out the warm-up's sends just as the
        // frame count leaves out its frames.
        const auto from_us = monotonic_us();
        const auto frames = take_until(SteadyClock::now() + kMeasured);
        // Over the 5 measured seconds, 285 frames give 57 per second, which run_capture reports as
        // a share of 0.95.
        Run run{.fps = static_cast<double>(frames) / std::chrono::duration<double>(kMeasured).count()};
        // Without a started capture there is no publisher, and both lists stay empty.
        if (const auto publisher = setup_->publisher()) {
            for (const auto& send : publisher->sends_since(from_us)) {
                run.latencies_ms.push_back(send.latency_ms);
                run.encode_ms.push_back(send.encode_ms);
            }
        }
        return run;
    }

private:
    // Declared first and so destroyed last: the runtime works on the executor of these threads and
    // must be gone before them.
    std::unique_ptr<lumaris::native::HostAsyncRuntime> threads_;
    std::shared_ptr<TimedLaunchSetup> setup_ = std::make_shared<TimedLaunchSetup>();
    std::shared_ptr<PortableGameStreamHostRuntime> runtime_;
    lumaris::bench::LoopbackViewer viewer_;
};

void run_capture(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
    // Outlives the loop because each session is destroyed at the end of its iteration; the
    // counters show the last run.
    CaptureSession::Run run;
    for (auto _ : state) {
        CaptureSession session;
        if (const auto failure = session.open(width, height)) {
            state.SkipWithError(failure->c_str());
            return;
        }
        run = session.measure();
    }
    state.counters["fps"] = run.fps;
    state.counters["share_of_demand"] = run.fps / kFps;
    state.counters["capture_to_sent_p50_ms"] = lumaris::bench::percentile(run.latencies_ms, 0.50);
    state.counters["capture_to_sent_p99_ms"] = lumaris::bench::percentile(run.latencies_ms, 0.99);
    state.counters["encode_p50_ms"] = lumaris::bench::percentile(run.encode_ms, 0.50);
}

void BM_CaptureSyntheticDisplay(benchmark::State& state) {
    lumaris::native::macos::install_platform(synthetic_platform());
    run_capture(state, static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
}

void BM_CaptureChangingXvfbScreen(benchmark::State& state) {
    lumaris::testing::XvfbServer server;
    const auto display = lumaris::testing::XvfbServer::start(server, kScreenWidth, kScreenHeight);
    if (!display) {
        state.SkipWithError("Xvfb is not installed or did not start");
        return;
    }
    auto services = lumaris::platform::make_x11_platform(display->c_str());
    // Declared after the server, so its thread has ended and its connection is closed before the
    // server is destroyed.
    const ScreenPainter painter(*display);
    if (!services || !painter.ready()) {
        state.SkipWithError("the Xvfb screen cannot be reached");
        return;
    }
    lumaris::native::macos::install_platform(std::move(*services));
    run_capture(state, static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    // Replaces the X platform while the Xvfb server is still alive, so that none bound to the
    // vanished screen stays installed.
    lumaris::native::macos::install_platform(synthetic_platform());
}

// One iteration already lasts over 7 seconds with warm-up and measurement, so it is not repeated.
// Real time is used because the measuring thread mostly sleeps and its CPU time would say little.
void modes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({1920, 1080})
        ->Args({1280, 720})
        ->ArgNames({"width", "height"})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CaptureSyntheticDisplay)->Apply(modes);
BENCHMARK(BM_CaptureChangingXvfbScreen)->Apply(modes);

}  // namespace
