// How long a hostile host's messages hold the viewer's main loop, and what they cost its log,
// descriptors, threads and memory: the viewer's WebRTC session at the service double against a
// test host of this process over loopback, with the quality dialog open on an X server of the
// benchmark's own. Each iteration is one attack, timed from its sending until the viewer has read
// it: "display_modes" messages of 64 KiB with modes that change each time (the dialog makes its
// tiles again), 2,000 accepted messages, a message of 1 MiB from a host that ignores the 64 KiB the
// viewer announced, and 500 channels with 1 KiB labels opened by the host. "longest_stall_ms" is
// the longest time a 5-ms timer of the loop fired late while the viewer read (the goal is 50 ms at
// most), "idle_stall_ms" the same for a second of the open session before: what the machine alone
// costs; "log_bytes", "descriptors_added", "threads_added" and "rss_added_mib" what the process
// held more afterwards (for the channels, once the host has gone: its own end lives here too).

#include "main_loop_stall_meter.hpp"
#include "run_benchmarks.hpp"
#include "smoke_run.hpp"
#include "viewer_on_test_host.hpp"
#include "own_x_server.hpp"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>

#include "hostile_host_messages.hpp"
#include "process_figures.hpp"
#include "session/resident_memory.hpp"
#include "ui/absent_remote_controls.hpp"
#include "ui/remote_control_ports.hpp"
#include "ui/widgets/quality_settings_dialog.hpp"

namespace lumaris::bench {
namespace {

using namespace std::chrono_literals;

// Made by main(), which owns it beside the application.
webrtc::PeerConnectionFactory* peerFactory = nullptr;

struct Costs {
    std::chrono::milliseconds longest{};
    qint64 logBytes = 0;
    qsizetype descriptors = 0;
    qsizetype threads = 0;
    qint64 memoryMiB = 0;
};

// Runs `attack`, which sends, and then the loop until `read` holds; what it cost the viewer.
std::optional<Costs> measure(ViewerOnTestHost& viewer, const std::function<bool()>& attack,
                             const std::function<bool()>& read) {
    const qint64 log = viewer.logBytes();
    const qsizetype descriptors = app::testing::openDescriptors();
    const qsizetype threads = app::testing::processThreads();
    const qint64 memory = app::residentMemoryMiB().value_or(0);
    if (!attack()) return std::nullopt;
    MainLoopStallMeter meter;
    meter.start();
    const bool done = webrtc::testing::waitUntil(read, 300s);
    meter.stop();
    if (!done) return std::nullopt;
    return Costs{meter.longestStall(), viewer.logBytes() - log, app::testing::openDescriptors() - descriptors,
                 app::testing::processThreads() - threads, app::residentMemoryMiB().value_or(0) - memory};
}

// The longest stall of a second of the open session without an attack: what the machine alone costs.
std::chrono::milliseconds idleStall() {
    MainLoopStallMeter meter;
    meter.start();
    webrtc::testing::waitUntil([] { return false; }, 1s);
    return meter.longestStall();
}

void report(benchmark::State& state, const Costs& worst, std::chrono::milliseconds idle) {
    state.counters["idle_stall_ms"] = static_cast<double>(idle.count());
    state.counters["longest_stall_ms"] = static_cast<double>(worst.longest.count());
    state.counters["log_bytes"] = static_cast<double>(worst.logBytes);
    state.counters["descriptors_added"] = static_cast<double>(worst.descriptors);
    state.counters["threads_added"] = static_cast<double>(worst.threads);
    state.counters["rss_added_mib"] = static_cast<double>(worst.memoryMiB);
}

Costs worse(const Costs& a, const Costs& b) {
    return {std::max(a.longest, b.longest), std::max(a.logBytes, b.logBytes), std::max(a.descriptors, b.descriptors),
            std::max(a.threads, b.threads), std::max(a.memoryMiB, b.memoryMiB)};
}

// Runs the attack of each iteration on one session, keeping the worst costs.
void runAttacks(benchmark::State& state, ViewerOnTestHost& viewer,
                const std::function<std::function<bool()>(int iteration)>& attackOf,
                const std::function<std::function<bool()>(int iteration)>& readOf) {
    Costs worst;
    const std::chrono::milliseconds idle = idleStall();
    int iteration = 0;
    for (auto _ : state) {
        ++iteration;
        const auto start = std::chrono::steady_clock::now();
        const auto costs = measure(viewer, attackOf(iteration), readOf(iteration));
        if (!costs) {
            state.SkipWithError("the viewer did not read the attack");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        worst = worse(worst, *costs);
    }
    report(state, worst, idle);
}

void BM_DisplayModesWithTheQualityDialogOpen(benchmark::State& state) {
    ViewerOnTestHost viewer;
    if (!peerFactory || !viewer.open(*peerFactory)) {
        state.SkipWithError("the viewer's session with the test host did not open");
        return;
    }
    app::AbsentConnectionControls connection;
    app::NotifierViewerControls controls(viewer.session());
    app::QualitySettingsDialog dialog({connection, controls, *viewer.harness().settings, viewer.harness().clock},
                                      {.resolutionLabel = QStringLiteral("1280x720")}, nullptr);
    dialog.show();
    // Each message shifts the modes, so that the dialog makes its tiles again.
    const auto largestWidth = [](int iteration) {
        int count = 0;
        app::testing::displayModesOfTheLargestMessage(800 + iteration, false, &count);
        return 800 + iteration + count - 1;
    };
    runAttacks(
        state, viewer,
        [&](int iteration) {
            return [&, iteration] {
                return viewer.host().sendToViewer(app::testing::displayModesOfTheLargestMessage(800 + iteration));
            };
        },
        [&](int iteration) {
            return [&, width = largestWidth(iteration)] {
                const auto& modes = viewer.session().hostDisplayModes();
                return !modes.isEmpty() && modes.front().width == width;
            };
        });
}
BENCHMARK(BM_DisplayModesWithTheQualityDialogOpen)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(smokeRun() ? 1 : 5);

void BM_TwoThousandAcceptedMessages(benchmark::State& state) {
    ViewerOnTestHost viewer;
    if (!peerFactory || !viewer.open(*peerFactory)) {
        state.SkipWithError("the viewer's session with the test host did not open");
        return;
    }
    const int count = smokeRun() ? 200 : 2'000;
    runAttacks(
        state, viewer,
        [&](int iteration) {
            return [&, iteration] {
                for (int index = 0; index < count; ++index) {
                    const QString text = index % 2 == 0
                                             ? QStringLiteral(R"({"type":"display_change_result","ok":true,)"
                                                              R"("width":%1,"height":1})")
                                                   .arg(index)
                                             : QStringLiteral(R"({"type":"monitor_info","count":2,"index":1})");
                    if (!viewer.host().sendToViewer(text)) return false;
                }
                return viewer.host().sendToViewer(QStringLiteral(R"({"type":"cursor","x":%1,"y":0})").arg(iteration));
            };
        },
        [&](int iteration) {
            return [&, iteration] { return viewer.session().cursor() && viewer.session().cursor()->x == iteration; };
        });
}
BENCHMARK(BM_TwoThousandAcceptedMessages)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(smokeRun() ? 1 : 3);

void BM_AMessageOfOneMebibyte(benchmark::State& state) {
    ViewerOnTestHost viewer;
    if (!peerFactory || !viewer.open(*peerFactory, {.messageSize = 16u << 20})) {
        state.SkipWithError("the viewer's session with the test host did not open");
        return;
    }
    const QString oversized =
        QStringLiteral(R"({"type":"display_modes","pad":"%1"})").arg(QString(1 << 20, QLatin1Char('p')));
    int cursor = 0;
    runAttacks(
        state, viewer, [&](int) { return [&] { return viewer.host().sendToViewer(oversized); }; },
        // The first message after it may go as its last piece: a cursor follows every 100 ms until
        // one is read.
        [&](int) {
            return [&, first = cursor + 1, sent = std::chrono::steady_clock::time_point()]() mutable {
                if (viewer.session().cursor() && viewer.session().cursor()->x >= first) return true;
                if (std::chrono::steady_clock::now() - sent >= 100ms) {
                    sent = std::chrono::steady_clock::now();
                    viewer.host().sendToViewer(QStringLiteral(R"({"type":"cursor","x":%1,"y":0})").arg(++cursor));
                }
                return false;
            };
        });
}
BENCHMARK(BM_AMessageOfOneMebibyte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(smokeRun() ? 1 : 3);

void BM_FiveHundredHostOpenedChannels(benchmark::State& state) {
    Costs worst;
    std::chrono::milliseconds idle{};
    for (auto _ : state) {
        auto viewer = std::make_unique<ViewerOnTestHost>();
        if (!peerFactory || !viewer->open(*peerFactory)) {
            state.SkipWithError("the viewer's session with the test host did not open");
            return;
        }
        idle = std::max(idle, idleStall());
        // Counted from the open session, without the host that then goes.
        const qsizetype threads = app::testing::processThreads();
        const std::string label(1024, 'l');
        std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
        const auto start = std::chrono::steady_clock::now();
        const auto costs = measure(
            *viewer,
            [&] {
                for (int index = 0; index < (smokeRun() ? 40 : 500); ++index) {
                    auto channel = viewer->host().peer()->createDataChannel(label + std::to_string(index));
                    if (!channel) return false;
                    channels.push_back(*channel);
                }
                return true;
            },
            [&] { return viewer->session().state().status == app::SessionStatus::Error; });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!costs) {
            state.SkipWithError("the viewer did not end the connection");
            return;
        }
        Costs viewerOnly = *costs;
        channels.clear();
        viewer->closeHost();
        webrtc::testing::waitUntil([&] { return app::testing::processThreads() <= threads; }, 30s);
        viewerOnly.threads = app::testing::processThreads() - threads;
        worst = worse(worst, viewerOnly);
    }
    report(state, worst, idle);
}
BENCHMARK(BM_FiveHundredHostOpenedChannels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace lumaris::bench

// The application lives in main(), so that it goes before the program's exit handlers run.
int main(int argc, char** argv) {
    lumaris::testing::XvfbServer server;
    lumaris::bench::useOwnXServer(server);
    QApplication application(argc, argv);
    lumaris::webrtc::PeerConnectionFactory factory(lumaris::webrtc::EngineOptions{.audioOutput = ""});
    lumaris::bench::peerFactory = &factory;
    return lumaris::bench::runBenchmarks(argc, argv);
}
