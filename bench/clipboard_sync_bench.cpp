// The viewer's clipboard synchronisation on a real X clipboard (an Xvfb of the benchmark's own),
// polling as in a session with its channel to the host open: the longest time the Qt main loop is
// held while another application owns the clipboard and never answers, and while it offers 20 MB
// of text, and while the viewer writes what the host sends (a picture and a text of the largest
// size synchronised, in chunks) into it; beside them, with a short text, what a busy machine alone
// delays the loop by. The owner counts how often it was asked.

#include <QGuiApplication>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "await_task.hpp"
#include "core/clipboard_image_chunk.hpp"
#include "core/settings_notifier.hpp"
#include "core/system_clipboard_io.hpp"
#include "loopback_peers.hpp"
#include "main_loop_stall_meter.hpp"
#include "memory_preference_store.hpp"
#include "run_benchmarks.hpp"
#include "session/remote_session_clipboard.hpp"
#include "smoke_run.hpp"
#include "x_selection_owner.hpp"
#include "xvfb_server.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using lumaris::testing::XSelectionOwner;

// How long each run lets the poll tick.
const auto kWindow = lumaris::bench::smokeRun() ? 1s : 5s;

// Members end in reverse order: the channels and the engine before the application, the
// application before its X server.
struct Desktop {
    lumaris::testing::XvfbServer server;
    std::optional<std::string> display;
    std::unique_ptr<QGuiApplication> application;
    std::unique_ptr<webrtc::PeerConnectionFactory> factory;
    std::unique_ptr<webrtc::testing::LoopbackPeers> peers;
    std::shared_ptr<webrtc::DataChannel> viewerChannel;
    std::shared_ptr<webrtc::DataChannel> hostChannel;
};

// The X server, the GUI application on it and one open "input-reliable" channel, made by main().
Desktop* theDesktop = nullptr;

void setUp(Desktop& desktop, int& argc, char** argv) {
    desktop.display = lumaris::testing::XvfbServer::start(desktop.server);
    if (!desktop.display) return;
    setenv("DISPLAY", desktop.display->c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    desktop.application = std::make_unique<QGuiApplication>(argc, argv);
    desktop.factory = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
    desktop.peers = std::make_unique<webrtc::testing::LoopbackPeers>(*desktop.factory);
    if (const auto channels = desktop.peers->negotiateChannel("input-reliable")) {
        desktop.hostChannel = channels->offerer;
        desktop.viewerChannel = channels->answerer;
    }
}

Desktop* desktop() {
    return theDesktop != nullptr && theDesktop->viewerChannel ? theDesktop : nullptr;
}

// The host's side of the channel: the messages the host sends.
using HostSends = std::vector<QByteArray>;

// Lets the viewer's poll run for kWindow against `owner` while the host sends `hostSends` (each in
// a turn of its own), then until its last poll and update ended; the longest stall of the main
// loop meanwhile, in milliseconds.
void measure(benchmark::State& state, const std::function<std::unique_ptr<XSelectionOwner>(const std::string&)>& own,
             const HostSends& hostSends = {}) {
    Desktop* const d = desktop();
    if (d == nullptr) {
        state.SkipWithError("no Xvfb, or the loopback channel did not open");
        return;
    }
    for (auto _ : state) {
        const auto owner = own(*d->display);
        if (!owner) {
            state.SkipWithError("the owner did not take the clipboard");
            return;
        }
        testing::MemoryPreferenceStore store;
        SettingsNotifier settings{store, ServiceUrlConfig{.defaultBaseUrl = QStringLiteral("http://127.0.0.1:1")}};
        AsyncQuiescenceTracker tracker;
        SystemClock clock;
        RemoteSessionClipboard viewer(
            RemoteSessionClipboardContext{.clock = clock,
                                          .tracker = tracker,
                                          .settings = settings,
                                          .sessionWorkBlocked = [] { return false; },
                                          .disposed = [] { return false; },
                                          .makeIo = [] { return std::make_unique<SystemClipboardIo>(); }});
        // As the session's channel handler hands the host's clipboard messages on.
        const QMetaObject::Connection handing = QObject::connect(
            d->viewerChannel.get(), &webrtc::DataChannel::messageReceived, d->viewerChannel.get(),
            [&viewer](const webrtc::DataChannelMessage& message) {
                const QByteArray text(message.text().data(), static_cast<qsizetype>(message.text().size()));
                viewer.enqueueIncomingClipboard(QJsonDocument::fromJson(text).object());
            });
        bench::MainLoopStallMeter meter;
        meter.start();
        viewer.startClipboardSync([d] { return d->viewerChannel; });
        for (const QByteArray& message : hostSends) {
            (void)d->hostChannel->send(std::string_view(message.constData(), static_cast<std::size_t>(message.size())));
            testing::waitUntil([] { return false; }, 1ms);
        }
        testing::waitUntil([] { return false; }, kWindow);
        viewer.stopClipboardSync();
        testing::waitUntil([&] { return tracker.inFlight() == 0; }, 120s);
        meter.stop();
        QObject::disconnect(handing);
        state.counters["longest_stall_ms"] = static_cast<double>(meter.longestStall().count());
        state.counters["owner_requests"] = owner->requests();
    }
}

std::unique_ptr<XSelectionOwner> ownsAShortText(const std::string& display) {
    return XSelectionOwner::start(display, "UTF8_STRING", "a short copy");
}

void BM_ViewerClipboardWithAShortText(benchmark::State& state) {
    measure(state, ownsAShortText);
}
BENCHMARK(BM_ViewerClipboardWithAShortText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewerClipboardWhileOwnerHangs(benchmark::State& state) {
    measure(state, [](const std::string& display) {
        return XSelectionOwner::start(display, "UTF8_STRING", "never delivered", XSelectionOwner::Behaviour::Hang);
    });
}
BENCHMARK(BM_ViewerClipboardWhileOwnerHangs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewerClipboardWith20MbOfText(benchmark::State& state) {
    measure(state, [](const std::string& display) {
        return XSelectionOwner::start(display, "UTF8_STRING", std::string(20'000'000, 'x'));
    });
}
BENCHMARK(BM_ViewerClipboardWith20MbOfText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

HostSends chunksOf(const ClipboardChunkMessages& chunks) {
    HostSends messages;
    for (const ClipboardChunkMessage& chunk : chunks.value()) messages.push_back(chunk.toJson());
    return messages;
}

void BM_ViewerAppliesTheHostsPicture(benchmark::State& state) {
    QByteArray png(kClipboardPngMaximumBytes, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(png.data()), png.size() / 4);
    measure(state, ownsAShortText, chunksOf(buildClipboardImageChunkMessages(png)));
}
BENCHMARK(BM_ViewerAppliesTheHostsPicture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewerAppliesTheHostsText(benchmark::State& state) {
    measure(state, ownsAShortText,
            chunksOf(buildClipboardTextChunkMessages(QByteArray(kClipboardTextMaximumBytes, 'y'))));
}
BENCHMARK(BM_ViewerAppliesTheHostsText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lumaris::app

// The desktop lives in main(), so that its X server stops with the benchmark.
int main(int argc, char** argv) {
    lumaris::app::Desktop desktop;
    lumaris::app::setUp(desktop, argc, argv);
    lumaris::app::theDesktop = &desktop;
    return lumaris::bench::runBenchmarks(argc, argv);
}
