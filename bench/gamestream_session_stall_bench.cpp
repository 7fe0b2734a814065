// The longest time the Qt main loop is held while a GameStream session starts and stops: the real
// native host of this process streams its synthetic display over loopback to a session whose
// receive worker reads the video and whose adapter hands it to the program's own decoder, composed
// as the end-to-end tests compose them; after 30 decoded frames the session disconnects and goes.
// A timer that should fire every 5 ms records how late it comes; the goal is no stall over 50 ms.
// The host itself is started and stopped outside the measurement: host mode drives it off the loop.

#include <benchmark/benchmark.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "await_task.hpp"
#include "main_loop_stall_meter.hpp"
#include "native_host_bridge.hpp"
#include "native_host_video_stream.hpp"
#include "smoke_run.hpp"

namespace {

using namespace std::chrono_literals;
using lumaris::app::testing::driveUntil;
using lumaris::app::testing::NativeHostVideoStream;
using lumaris::app::testing::waitUntil;
using lumaris::app::testing::waitWithin;

QApplication& application() {
    static int argc = 1;
    static char name[] = "gamestream_session_stall_bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication app(argc, argv);
    return app;
}

// One session from composing to its release; false when it never showed a picture.
bool startAndStop(NativeHostVideoStream& stream) {
    stream.compose();
    const bool streamed = stream.connect() && driveUntil(stream.clock, [&] { return stream.decodedFrames >= 30; });
    waitWithin(stream.session->disconnect());
    waitWithin(stream.adapter->dispose());
    stream.adapter.reset();
    stream.session.reset();
    // What the release left to the loop runs inside the measurement too.
    waitUntil([] { return false; }, 300ms);
    return streamed;
}

// The longest stall of all sessions, and the median of each session's longest: on a busy machine
// the loop also waits for a core now and then, which the median mostly leaves out.
void BM_GameStreamSessionStartStopMainLoopStall(benchmark::State& state) {
    application();
    std::vector<double> longest;
    for (auto _ : state) {
        NativeHostVideoStream stream;
        stream.start();
        lumaris::bench::MainLoopStallMeter meter;
        meter.start();
        const bool streamed = startAndStop(stream);
        meter.stop();
        if (!streamed) {
            state.SkipWithError("the session showed no picture");
            return;
        }
        longest.push_back(static_cast<double>(meter.longestStall().count()));
    }
    std::ranges::sort(longest);
    state.counters["longest_stall_ms"] = longest.back();
    state.counters["median_longest_stall_ms"] = longest[longest.size() / 2];
}

BENCHMARK(BM_GameStreamSessionStartStopMainLoopStall)
    ->Iterations(lumaris::bench::smokeRun() ? 1 : 9)
    ->Unit(benchmark::kMillisecond);

}  // namespace
