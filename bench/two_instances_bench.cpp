// Two instances of the program as a person meets them, started as the two-instance end-to-end test
// starts them: a host and a viewer, each on an X server and in a home of its own, against the
// service double in a network namespace of this program's own (root). On each path, the time from
// the moment the viewer took the click on "Connect" (by its log) until it shows the host's screen,
// and, while the host's screen changes every frame, the frames per second the viewer shows and each
// instance's CPU, and how long a change painted on the host's screen takes to show on the viewer's;
// WebRTC once with no STUN server reachable and once with one that answers on the public side, each
// with the steps of its way to the picture as the two instances' logs time them; the time to the
// first picture on the viewer's default settings, with the path and codec that carried it; and how
// the host's memory stands after ten sessions against after one. The program logs no time stamps
// of capture and decode that a run could pair, so the viewer's screen is read back instead.
// LUMARIS_BENCH_HOST_SCREEN (WIDTHxHEIGHT, 1280x800 when unset) sizes the host's screen.

#include <QCoreApplication>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "await_task.hpp"
#include "run_benchmarks.hpp"
#include "two_instances.hpp"

namespace lumaris::bench {
namespace {

using app::testing::waitUntil;
using namespace std::chrono_literals;

// How long each session streams a changing screen for the CPU and frame-rate figures, after the
// picture has settled.
constexpr auto kSettle = 1s;
constexpr auto kStreamed = 4s;

benchmark::Counter average(double value) {
    return benchmark::Counter(value, benchmark::Counter::kAvgIterations);
}

// One session on the path of `mode` per iteration, with the delay of a visible change and the
// frame rate of a changing screen; on WebRTC also when each step to the picture was reached.
std::expected<void, std::string> session(benchmark::State& state, TwoInstances& instances, const QString& mode) {
    const auto shown = instances.connect(mode);
    if (!shown) return std::unexpected(shown.error());
    waitUntil([] { return false; }, kSettle);
    const auto delay = instances.visibleDelay(shown->patch);
    if (!delay) return std::unexpected(delay.error());
    state.counters["delay_ms"] = average(1000 * delay->count());
    const auto load = instances.stream(kStreamed, shown->patch);
    if (!load) return std::unexpected(load.error());
    state.counters["host_cpu_%"] = average(load->host);
    state.counters["viewer_cpu_%"] = average(load->viewer);
    state.counters["fps"] = average(load->frameRate);
    if (const auto left = instances.leave(); !left) return left;
    const SessionLog log = instances.lastSession();
    const auto sinceClick = log.clickToPicture(shown->at);
    if (!sinceClick) return std::unexpected(sinceClick.error());
    state.SetIterationTime(sinceClick->count());
    if (mode == QStringLiteral("webrtc")) {
        for (const auto& [counter, milliseconds] : log.webRtcSteps()) state.counters[counter] = average(milliseconds);
    }
    return {};
}

// One session on the viewer's default settings per iteration: its first picture only, labelled
// with what carried it, which a failure names too.
std::expected<void, std::string> firstPicture(benchmark::State& state, TwoInstances& instances) {
    const auto shown = instances.connect(QStringLiteral("auto"));
    const auto left = instances.leave();
    const SessionLog log = instances.lastSession();
    if (!shown) return std::unexpected(shown.error() + " (" + log.route() + ")");
    if (!left) return left;
    const auto sinceClick = log.clickToPicture(shown->at);
    if (!sinceClick) return std::unexpected(sinceClick.error());
    state.SetIterationTime(sinceClick->count());
    state.SetLabel(log.route());
    return {};
}

// Runs `oneSession` (state, instances) once per iteration.
template <typename Session>
void runEachSession(benchmark::State& state, Session oneSession, bool stunAnswering = false) {
    const auto instances = TwoInstances::get();
    if (!instances) {
        skip(state, instances.error());
        return;
    }
    if (const auto set = (*instances)->setStunAnswering(stunAnswering); !set) {
        skip(state, set.error());
        return;
    }
    for (auto _ : state) {
        if (const auto done = oneSession(state, **instances); !done) {
            skip(state, done.error());
            (*instances)->leave();
            break;
        }
    }
}

void runSessions(benchmark::State& state, const QString& mode, bool stunAnswering = false) {
    runEachSession(
        state, [&](benchmark::State& s, TwoInstances& instances) { return session(s, instances, mode); },
        stunAnswering);
}

void BM_WebRtcConnectToFirstPicture(benchmark::State& state) {
    runSessions(state, QStringLiteral("webrtc"));
}
void BM_WebRtcConnectToFirstPictureWithStun(benchmark::State& state) {
    runSessions(state, QStringLiteral("webrtc"), true);
}
void BM_GameStreamConnectToFirstPicture(benchmark::State& state) {
    runSessions(state, QStringLiteral("gamestream"));
}
// The viewer's default connection mode and codec, as a person has them.
void BM_DefaultSettingsConnectToFirstPicture(benchmark::State& state) {
    runEachSession(state, firstPicture);
}
// An always-on host over `kServedSessions` sessions, taking turns on the two paths: its resident
// memory after each, taken once the host has let go of the session. The first session of each
// path loads what that path needs once (codecs, the native host), so growth is counted from after
// the first two; the whole series is printed.
constexpr int kServedSessions = 10;
constexpr auto kAfterSession = 10s;

void BM_HostMemoryOverSessions(benchmark::State& state) {
    const auto instances = TwoInstances::get();
    if (!instances) {
        skip(state, instances.error());
        return;
    }
    for (auto _ : state) {
        std::vector<double> resident;
        for (int served = 0; served < kServedSessions; ++served) {
            const auto shown =
                (*instances)->connect(served % 2 == 1 ? QStringLiteral("gamestream") : QStringLiteral("webrtc"));
            const auto left = shown ? (*instances)->leave() : std::expected<void, std::string>{};
            if (!shown || !left) {
                skip(state, shown ? left.error() : shown.error());
                (*instances)->leave();
                return;
            }
            const auto megabytes = (*instances)->hostResidentMegabytes(kAfterSession);
            if (!megabytes) {
                skip(state, "the host ended");
                return;
            }
            resident.push_back(*megabytes);
            std::fprintf(stderr, "host resident after session %d: %.1f MiB\n", served + 1, *megabytes);
        }
        state.counters["host_rss_after_first_MiB"] = resident.front();
        state.counters["host_rss_after_both_paths_MiB"] = resident[1];
        state.counters["host_rss_after_last_MiB"] = resident.back();
        state.counters["growth_MiB"] = resident.back() - resident[1];
    }
}

// A session takes many seconds: one per run unless --benchmark_repetitions asks for more.
BENCHMARK(BM_WebRtcConnectToFirstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebRtcConnectToFirstPictureWithStun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameStreamConnectToFirstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultSettingsConnectToFirstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostMemoryOverSessions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace lumaris::bench

// The Qt application lives for the whole run, and the instances end before it does.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int status = lumaris::bench::runBenchmarks(argc, argv);
    lumaris::bench::TwoInstances::end();
    return status;
}
