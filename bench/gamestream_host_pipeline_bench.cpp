// The host's whole media path on loopback at 1080p60 and 20 Mbit/s: from the moment the backend
// hands over an encoded frame, through the capture runtime, the media output, the packetiser with
// 20 % parity, AES-GCM and the UDP send, to the moment the native receiver has reassembled it.
// Reports the frames per second delivered and the added latency per frame (median and 99th
// percentile), with frames offered at 60 per second; and the most frames per second the path
// carries when frames are offered as fast as it takes them.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "host_runtime_harness.hpp"
#include "loopback_viewer.hpp"
#include "lumaris_native.h"
#include "transport_test_support.hpp"

namespace {

using namespace lumaris::service;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kBitrateKbps = 20'000;
constexpr std::size_t kFrameBytes = kBitrateKbps * 1000 / 8 / kFps;  // 41,666 bytes
constexpr std::size_t kWarmUpFrames = 30;
// The frame number travels in the timestamp: k milliseconds, 90 ticks each.
constexpr std::uint64_t kTimestampStepUs = 1000;
constexpr std::uint32_t kTicksPerFrame = 90;

// One launched 1080p60 session at 20 Mbit/s with parity, a viewer whose control channel is open,
// and the library's receiver taking its video.
class StreamingSession {
public:
    StreamingSession()
        : host_({.video_queue_capacity = 2, .display_width = kWidth, .display_height = kHeight}, nullptr,
                {testing_support::free_loopback_block()}) {
        std::mt19937 random(7);
        std::vector<std::uint8_t> bytes(kFrameBytes);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        payload_ = SharedBytes::adopt(std::move(bytes));
    }

    std::optional<std::string> open() {
        if (!host_.start()) return "the host did not start";
        const auto token = host_.authorize("viewer-1");
        if (!token) return token.error().message();
        auto query = host_.launch_query("viewer-1", *token);
        query["mode"] = fmt::format("{}x{}x{}", kWidth, kHeight, kFps);
        query["bitrate"] = std::to_string(kBitrateKbps);
        query["fec"] = "1";
        const auto launched = host_.request(NvHttpEndpoint::Launch, query);
        if (!launched || launched->status != 200) return "the launch was refused";
        capture_ = host_.backend->last_capture();
        // The first frame offered after this is a keyframe.
        return viewer_.open(*host_.inspect());
    }

    struct Run {
        std::vector<double> latencies_ms;
        std::size_t offered = 0;
        std::size_t delivered = 0;
        double seconds = 0;
    };

    // Offers `frames` frames, at 60 per second or as fast as the capture queue takes them, and
    // times each one the receiver reassembles.
    Run stream(std::size_t frames, bool paced) {
        Run run;
        std::map<std::uint32_t, SteadyClock::time_point> offered_at;
        std::atomic<bool> done = false;
        std::vector<std::pair<std::uint32_t, SteadyClock::time_point>> arrivals;
        arrivals.reserve(frames);
        std::thread taking([&] {
            const auto take = [&] {
                while (auto* frame = lumaris_gs_video_receiver_take_frame(viewer_.receiver())) {
                    arrivals.emplace_back(frame->timestamp / kTicksPerFrame, SteadyClock::now());
                    lumaris_gs_video_receiver_frame_free(frame);
                }
            };
            while (!done.load()) {
                take();
                std::this_thread::sleep_for(50us);
            }
            take();
        });

        const auto begin = SteadyClock::now();
        for (std::size_t k = 0; k < frames; ++k) {
            const auto number = next_frame_++;
            if (paced) std::this_thread::sleep_until(begin + k * 1'000'000us / kFps);
            while (true) {
                const auto now = SteadyClock::now();
                const auto sent = capture_->emit_access_unit(payload_, number * kTimestampStepUs);
                if (sent == QueueSendResult::Sent) {
                    offered_at.emplace(number, now);
                    ++run.offered;
                    break;
                }
                // A full queue drops the frame, as a capture's callback does; unpaced, wait for room.
                if (paced || sent == QueueSendResult::Closed) break;
                std::this_thread::sleep_for(20us);
            }
        }
        std::this_thread::sleep_for(200ms);
        done = true;
        taking.join();

        std::optional<SteadyClock::time_point> first;
        SteadyClock::time_point last;
        for (const auto& [number, arrived] : arrivals) {
            const auto sent = offered_at.find(number);
            if (sent == offered_at.end()) continue;
            ++run.delivered;
            if (!first) first = arrived;
            last = arrived;
            run.latencies_ms.push_back(std::chrono::duration<double, std::milli>(arrived - sent->second).count());
        }
        if (first && run.delivered > 1) {
            run.seconds = std::chrono::duration<double>(last - *first).count() * run.delivered / (run.delivered - 1);
        }
        return run;
    }

private:
    testing_support::HostRuntimeHarness host_;
    std::shared_ptr<testing_support::SyntheticCapture> capture_;
    lumaris::bench::LoopbackViewer viewer_;
    SharedBytes payload_;
    std::uint32_t next_frame_ = 1;
};

void BM_HostPipeline(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    const auto frames = static_cast<std::size_t>(state.range(1));
    StreamingSession session;
    if (const auto failure = session.open()) {
        state.SkipWithError(failure->c_str());
        return;
    }
    // The first frames warm the path up: the keyframe the viewer asked for, the caches.
    (void)session.stream(kWarmUpFrames, true);
    StreamingSession::Run run;
    for (auto _ : state) run = session.stream(frames, paced);
    if (run.delivered == 0) {
        state.SkipWithError("no frame arrived");
        return;
    }
    state.counters["fps"] = run.seconds > 0 ? static_cast<double>(run.delivered) / run.seconds : 0;
    state.counters["delivered_share"] = static_cast<double>(run.delivered) / static_cast<double>(run.offered);
    if (paced) {
        state.counters["latency_p50_ms"] = lumaris::bench::percentile(run.latencies_ms, 0.50);
        state.counters["latency_p99_ms"] = lumaris::bench::percentile(run.latencies_ms, 0.99);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(run.delivered * kFrameBytes));
}

}  // namespace

// {paced, frames}: 10 s at 60 frames per second; then as fast as the path goes.
BENCHMARK(BM_HostPipeline)
    ->Args({1, 600})
    ->Args({0, 600})
    ->ArgNames({"paced", "frames"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
