#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>

#include "capture_test_support.hpp"
#include "gamestream_backend_macos/macos_gamestream_backend.hpp"
#include "support/capture_bridge_harness.hpp"
#include "support/manual_async_timers.hpp"

namespace lumaris::native::testing {

// The macOS backend on the recording platform: two synthetic 320 x 240 displays side by side, the
// backend's waits on the platform's manual timers, and an execution context of two threads.
class MacOsBackendHarness {
public:
    static constexpr std::uint32_t kWidth = 320;
    static constexpr std::uint32_t kHeight = 240;

    MacOsBackendHarness() {
        platform.displays->set_displays(
            {{.id = 1, .bounds = {0, 0, kWidth, kHeight}, .pixels = {kWidth, kHeight}},
             {.id = 2, .bounds = {double(kWidth), 0, kWidth, kHeight}, .pixels = {kWidth, kHeight}}},
            1);
    }

    static service::GameStreamCaptureDemand demand(std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
        return {width, height, 60, 2000, service::GsVideoCodec::H264, false};
    }

    // Runs the coroutine on the context. The result travels in an optional: futures need a
    // default-constructible value.
    template <typename T>
    std::future<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io.context(), optional_result(std::move(task)), boost::asio::use_future);
    }

    // Runs the coroutine and waits for it, at most `limit`.
    template <typename T>
    T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
        auto pending = spawn(std::move(task));
        if (pending.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation hung");
        return *pending.get();
    }

    // Waits for the operation, letting one frame through every new stream that runs meanwhile, as
    // a capture needs one to count as running.
    template <typename T>
    T feeding_frames(std::future<std::optional<T>> pending, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pending.wait_for(2ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("operation hung");
            feed_new_stream();
        }
        return *pending.get();
    }

    // Hands one frame to the newest stream if it runs and has had none yet.
    void feed_new_stream() {
        const auto streams = platform.screen_capture->streams();
        if (streams.empty()) return;
        const auto& newest = streams.back();
        if (newest == fed_ || !newest->running() || !newest->has_output(platform::StreamOutputType::Screen)) return;
        if (newest->emit_frame()) fed_ = newest;
    }

    std::shared_ptr<platform::CaptureStream> newest_stream() const {
        const auto streams = platform.screen_capture->streams();
        return streams.empty() ? nullptr : streams.back();
    }

    service::GameStreamBackendResult<service::GameStreamCaptureSession> start(
        std::optional<service::GameStreamSessionId> session = std::nullopt,
        service::GameStreamCaptureDemand wanted = demand(),
        std::optional<service::GameStreamDisplayChoice> display = std::nullopt) {
        auto task = display   ? backend->start_capture_for_session_on_display(*session, wanted, *display)
                    : session ? backend->start_capture_for_session(*session, wanted)
                              : backend->start_capture(wanted);
        return feeding_frames(spawn(std::move(task)));
    }

    // The next item of the queue, waiting at most `limit` (real time); none at its end.
    template <typename T>
    std::optional<T> next(service::QueueReceiver<T>& queue, std::chrono::milliseconds limit = 5s) {
        const auto timers = service::steady_timers();
        auto received = run(service::before_deadline(timers, timers->now() + limit, queue.receive()), limit + 5s);
        return received ? std::move(*received) : std::nullopt;
    }

    RecordingPlatform platform;
    std::shared_ptr<ManualAsyncTimers> timers = std::make_shared<ManualAsyncTimers>(platform.timers, platform.clock);
    std::shared_ptr<service::MacOsGameStreamBackend> backend =
        std::make_shared<service::MacOsGameStreamBackend>(timers);
    service::testing_support::ThreadedIo io;

private:
    template <typename T>
    static boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
        co_return co_await std::move(task);
    }

    std::shared_ptr<platform::CaptureStream> fed_;
};

}  // namespace lumaris::native::testing
