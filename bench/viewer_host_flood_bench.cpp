// How long the viewer's main loop is held, and how much its log grows, while a hostile host floods
// the reliable input channel of a WebRTC session with messages that the viewer refuses: the
// viewer's session as the connection manager opens it at the service double, against a test host
// of this process over loopback, with the application's log writing its files. Each iteration sends
// 50,000 messages of a dozen kinds and ends once a last, valid one has been handled.
// "longest_stall_ms" is the longest time a 5-ms timer of the loop fired late while the viewer read
// the flood, and "idle_stall_ms" the same for a second of the open session before it: what the
// machine alone costs; "log_bytes" what the log files grew by in the iteration (a line per message
// would be megabytes); "messages_per_s" how fast the viewer read the flood.

#include "event_wait.hpp"
#include "logged_bytes.hpp"
#include "main_loop_stall_meter.hpp"
#include "run_benchmarks.hpp"
#include "smoke_run.hpp"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "await_task.hpp"
#include "loopback_viewer_configuration.hpp"
#include "session/remote_session_notifier.hpp"
#include "signaling_direct_connect.hpp"
#include "signaling_harness.hpp"
#include "test_webrtc_host.hpp"

namespace lumaris::bench {
namespace {

using namespace std::chrono_literals;

// Made by main(), which owns it beside the application.
webrtc::PeerConnectionFactory* peerFactory = nullptr;

// What a hostile host writes: unreadable texts, and messages of each kind that the viewer refuses.
const char* const kRefused[] = {
    "not json",
    "[1,2]",
    R"({"type":7})",
    R"({"type":"cursor","x":1,"y":1,"shapeChanged":true,"shapeData":"%%%"})",
    R"({"type":"cursor","x":1,"y":1,"shapeChanged":true,"shapeType":2,"width":1073741825,"height":1,)"
    R"("pitch":0,"shapeData":"AAAAAAAAAAAAAAAAAAAAAA=="})",
    R"({"type":"cursor_policy"})",
    R"({"type":"input_capability","enabled":"yes"})",
    R"({"type":"monitor_info","protocol":2,"gamesession":5})",
    R"({"type":"monitor_info","count":100000,"index":0})",
    R"({"type":"host_control_capability","protocol":2})",
    R"({"type":"host_control_result","request_id":"nobody","action":"sas","ok":true})",
    R"({"type":"no_such_type","x":1})",
};

// A viewer session opened on a test host, both on this process's loop.
class FloodedViewer {
public:
    bool open() {
        if (!harness_.start()) return false;
        signaling_ = harness_.makeService();
        if (!harness_.connect(*signaling_) || !harness_.registerViewer(*signaling_)) return false;
        directConnect_ = std::make_unique<app::testing::SignalingDirectConnect>(*signaling_, harness_.clock);
        host_ = std::make_unique<app::testing::TestWebRtcHost>(harness_, *peerFactory,
                                                               app::testing::TestWebRtcHost::Options{});
        if (!host_->start()) return false;
        const auto connected = app::testing::waitWithin(directConnect_->directConnectToDevice(
            host_->deviceId(), {}, QStringLiteral("auto"), {.timeout = std::chrono::seconds(30)}));
        if (!connected || !*connected) return false;
        app::RemoteSessionServices services{.clock = harness_.clock,
                                            .signaling = *signaling_,
                                            .settings = *harness_.settings,
                                            .peers = *peerFactory,
                                            .connectionManager = manager_,
                                            .directConnect = *directConnect_,
                                            .iceConfiguration = app::testing::loopbackViewerIceConfiguration,
                                            .clipboard = [] { return std::unique_ptr<app::ClipboardIo>(); }};
        session_ = std::make_unique<app::RemoteSessionNotifier>(std::move(services), **connected);
        if (!app::testing::waitWithin(session_->connect(), 30s) ||
            !webrtc::testing::waitUntil([&] { return host_->reliableOpen(); }, 30s)) {
            return false;
        }
        // Read by the viewer once its end of the channel is open too.
        return host_->sendToViewer(QStringLiteral(R"({"type":"host_control_capability","protocol":1})")) &&
               webrtc::testing::waitUntil([&] { return session_->hostControlCapable(); }, 30s);
    }

    // Sends `count` refused messages and then a cursor at `marker`, without turning the loop.
    bool flood(int count, int marker) {
        for (int index = 0; index < count; ++index) {
            if (!host_->sendToViewer(QString::fromUtf8(kRefused[index % std::size(kRefused)]))) return false;
        }
        return host_->sendToViewer(QStringLiteral(R"({"type":"cursor","x":%1,"y":0})").arg(marker));
    }

    bool handled(int marker) const { return session_->cursor() && session_->cursor()->x == marker; }

    qint64 logBytes() { return bench::loggedBytes(harness_.log, harness_.directory.filePath(QStringLiteral("logs"))); }

    ~FloodedViewer() {
        if (session_) app::testing::waitWithin(session_->disconnect());
        session_.reset();
        host_.reset();
        directConnect_.reset();
        signaling_.reset();
    }

private:
    app::testing::SignalingHarness harness_;
    std::unique_ptr<app::SignalingService> signaling_;
    std::unique_ptr<app::testing::SignalingDirectConnect> directConnect_;
    app::testing::RecordingConnectionManager manager_;
    std::unique_ptr<app::testing::TestWebRtcHost> host_;
    std::unique_ptr<app::RemoteSessionNotifier> session_;
};

void BM_ViewerReadsAHostsFlood(benchmark::State& state) {
    const int messages = smokeRun() ? 2'000 : 50'000;
    FloodedViewer viewer;
    if (!viewer.open()) {
        state.SkipWithError("the viewer's session with the test host did not open");
        return;
    }
    MainLoopStallMeter meter;
    std::chrono::milliseconds longest{};
    std::chrono::milliseconds idle{};
    qint64 logBytes = 0;
    double seconds = 0;
    int marker = 0;
    for (auto _ : state) {
        meter.start();
        webrtc::testing::waitUntil([] { return false; }, 1s);
        idle = std::max(idle, meter.longestStall());
        const qint64 logBefore = viewer.logBytes();
        if (!viewer.flood(messages, ++marker)) {
            state.SkipWithError("the test host could not send the flood");
            return;
        }
        meter.start();
        const auto start = std::chrono::steady_clock::now();
        const bool read = webrtc::testing::waitUntil([&] { return viewer.handled(marker); }, 600s);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        meter.stop();
        if (!read) {
            state.SkipWithError("the viewer did not read the flood");
            return;
        }
        longest = std::max(longest, meter.longestStall());
        logBytes = std::max(logBytes, viewer.logBytes() - logBefore);
        seconds += elapsed.count();
        state.SetIterationTime(elapsed.count());
    }
    state.counters["longest_stall_ms"] = static_cast<double>(longest.count());
    state.counters["idle_stall_ms"] = static_cast<double>(idle.count());
    state.counters["log_bytes"] = static_cast<double>(logBytes);
    state.counters["messages_per_s"] = static_cast<double>(state.iterations()) * messages / seconds;
}
BENCHMARK(BM_ViewerReadsAHostsFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace lumaris::bench

// The application lives in main(), so that it goes before the program's exit handlers run.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    lumaris::webrtc::PeerConnectionFactory factory(lumaris::webrtc::EngineOptions{.audioOutput = ""});
    lumaris::bench::peerFactory = &factory;
    return lumaris::bench::runBenchmarks(argc, argv);
}
