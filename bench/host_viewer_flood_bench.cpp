// How much host mode logs, and how long its main loop is held, while a hostile viewer floods it:
// host mode with its WebRTC transport and clipboard synchronisation as the host tests compose it,
// on an X server of the benchmark's own, against the service double, with the application's log
// writing its files. A WebRTC viewer in session sends on its channels; a second signaling client
// of the same account asks to connect while the first holds the host, and sends signaling messages
// for a session it made up.
//
// BM_HostLogUnderViewerFloods sends 3,000 messages of each kind (a minute's flood at 50 a second)
// within one minute of the host's clock, each flood read to its end before the next, then lets
// that minute end: "<kind>_kb" is what the log grew by while the host read that kind,
// "minute_end_kb" what the minute's end added, "total_kb" all of it (goal: 50 KB or less for every
// kind together).
//
// BM_HostReadsAClipboardFlood sends 30,000 clipboard texts on the input channel as fast as the
// channel takes them, then asks for the monitors on the same channel; the host's clock follows
// real time meanwhile. "longest_stall_ms" is the longest time a 5-ms timer of the loop fired late
// while the host read the flood (goal: 50 ms or less), "answered_after_ms" how long after the last
// text the host answered, "idle_stall_ms" what the machine alone costs over a quiet second.

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "await_task.hpp"
#include "core/peer_refusal_log.hpp"
#include "core/system_clipboard_io.hpp"
#include "host/host_clipboard_service.hpp"
#include "host_webrtc_harness.hpp"
#include "logged_bytes.hpp"
#include "main_loop_stall_meter.hpp"
#include "run_benchmarks.hpp"
#include "smoke_run.hpp"
#include "own_x_server.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::compactJson;
using testing::waitUntil;

const QString kViewer = QStringLiteral("viewer-1");
const QString kSession = QStringLiteral("session-1");
const QString kMadeUpSession = QStringLiteral("made-up-session");

// A small picture, whole in one message.
QString smallPngBase64() {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(png.toBase64());
}

// Host mode with a WebRTC viewer in session and a hostile signaling client beside it.
class FloodedHost {
public:
    bool open() {
        if (!h.start()) return false;
        h.capturer->sources.push_back({"1", "Second screen", "screen"});
        clipboard = std::make_unique<HostClipboardService>(HostClipboardServiceParts{
            .clock = h.clock,
            .records = h.records,
            .clipboardSyncEnabled = [] { return true; },
            .makeIo = [] { return std::make_unique<SystemClipboardIo>(); },
        });
        clipboard->attach(*h.host, *h.transport);
        h.clipboard = clipboard.get();
        h.useControlRelay();
        if (!h.startHosting()) return false;
        viewer = std::make_unique<testing::TestHostViewer>(h, *h.factory, kViewer, kSession);
        h.sendFromViewer(QStringLiteral("ConnectionRequest"), h.connectionRequest(kViewer, kSession));
        if (!h.awaitSentByHost(QStringLiteral("SdpOffer"), 1)) return false;
        const bool connected = waitUntil(
            [&] {
                viewer->pump();
                return h.transport->isPeerConnected() && viewer->send(QStringLiteral("input-reliable"), "{}");
            },
            30s);
        if (!connected) return false;
        hostile = h.makeService();
        return h.connect(*hostile) && h.registerViewer(*hostile, QStringLiteral("hostile-laptop"));
    }

    qint64 logBytes() { return bench::loggedBytes(h.log, h.directory.filePath(QStringLiteral("logs"))); }

    // Waits until the host has read what was sent on the input channel: it answers a request for
    // the display modes only after everything sent before it.
    bool awaitChannelRead() {
        const auto answers = [&] { return viewer->reliableMessages.filter(QStringLiteral("display_modes")).size(); };
        const qsizetype before = answers();
        return sendOnChannel(QStringLiteral(R"({"type":"list_display_modes"})")) &&
               waitUntil([&] { return answers() > before; }, 300s);
    }

    // Waits until the host has read what reached it on signaling: the service delivers a
    // connection request of the hostile client after it, and the host answers that.
    bool awaitSignalingRead() {
        const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        bool answered = false;
        const QMetaObject::Connection watching =
            QObject::connect(hostile.get(), &SignalingService::messageReceived, [&](const SignalingMessage& message) {
                if (message.type == u"ConnectionResponse" && message.payload.value(u"request_id") == requestId)
                    answered = true;
            });
        const bool sent = askToConnect(requestId);
        const bool read = sent && waitUntil([&] { return answered; }, 300s);
        QObject::disconnect(watching);
        return read;
    }

    bool askToConnect(const QString& requestId) {
        return hostile
            ->send({QStringLiteral("DirectConnectRequest"),
                    {{"target_device_id", h.signaling->registeredDeviceId().value_or(QString()).toStdString()},
                     {"request_id", requestId.toStdString()},
                     {"pin", ""},
                     {"codec", "h264"},
                     {"gamestream_first", false},
                     {"viewer_uses_local_cursor", false}}})
            .has_value();
    }

    bool sendOnChannel(const QString& text) { return viewer->send(QStringLiteral("input-reliable"), text); }

    bool sendHostile(const QString& type, QJsonObject payload) {
        payload.insert(QStringLiteral("target_id"), h.signaling->clientId().value_or(QString()));
        return hostile
            ->send({type,
                    nlohmann::ordered_json::parse(QJsonDocument(payload).toJson(QJsonDocument::Compact).toStdString())})
            .has_value();
    }

    ~FloodedHost() {
        hostile.reset();
        viewer.reset();
        h.stopHosting();
        h.clipboard = nullptr;
    }

    testing::HostWebRtcHarness h;
    std::unique_ptr<HostClipboardService> clipboard;
    std::unique_ptr<testing::TestHostViewer> viewer;
    std::unique_ptr<SignalingService> hostile;
};

// One kind of message a hostile viewer floods the host with: sends the message numbered `n`.
struct FloodKind {
    const char* name;
    std::function<bool(FloodedHost& host, int n)> send;
    // It travels on the input channel, not on signaling.
    bool onChannel = false;
};

std::vector<FloodKind> floodKinds() {
    const QString png = smallPngBase64();
    const auto channel = [](QJsonObject message) {
        return [message](FloodedHost& host, int n) {
            QJsonObject numbered = message;
            if (numbered.contains(u"text")) numbered.insert(QStringLiteral("text"), QStringLiteral("flood %1").arg(n));
            if (numbered.contains(u"index")) numbered.insert(QStringLiteral("index"), n % 2);
            if (numbered.contains(u"request_id"))
                numbered.insert(QStringLiteral("request_id"), QStringLiteral("q%1").arg(n));
            return host.sendOnChannel(compactJson(numbered));
        };
    };
    const auto hostile = [](QString type, QJsonObject payload) {
        return [type, payload](FloodedHost& host, int) {
            QJsonObject numbered = payload;
            if (numbered.contains(u"request_id"))
                numbered.insert(QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
            return host.sendHostile(type, numbered);
        };
    };
    return {
        {"clipboard_text", channel({{"type", "clipboard"}, {"format", "text"}, {"text", ""}}), true},
        {"clipboard_image", channel({{"type", "clipboard"}, {"format", "image"}, {"data", png}}), true},
        {"monitor_switch", channel({{"type", "select_monitor"}, {"index", 0}}), true},
        {"quality", channel({{"type", "quality"}, {"bitrate", 4000}, {"fps", 30}, {"request_id", ""}}), true},
        {"unreadable_input", [](FloodedHost& host, int) { return host.sendOnChannel(QStringLiteral("not json")); },
         true},
        {"connection_attempt",
         [](FloodedHost& host, int) { return host.askToConnect(QUuid::createUuid().toString(QUuid::WithoutBraces)); }},
        {"ice_for_made_up_session",
         hostile(QStringLiteral("IceCandidate"), {{"session_id", kMadeUpSession},
                                                  {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
                                                  {"sdp_mid", "0"},
                                                  {"sdp_m_line_index", 0}})},
        {"answer_for_made_up_session",
         hostile(QStringLiteral("SdpAnswer"), {{"session_id", kMadeUpSession}, {"sdp", "v=0"}})},
        {"file_transport_request", hostile(QStringLiteral("StartFileTransport"), {{"session_id", kMadeUpSession}})},
        {"data_transport_request", hostile(QStringLiteral("StartDataTransport"), {{"session_id", kMadeUpSession}})},
        {"webrtc_fallback", hostile(QStringLiteral("StartWebRtcFallback"),
                                    {{"session_id", kMadeUpSession}, {"reason", "flood"}, {"codec", "h264"}})},
        {"gamestream_control",
         hostile(
             QStringLiteral("GameStreamControlRequest"),
             {{"session_id", kMadeUpSession}, {"request_id", ""}, {"path", "/serverinfo"}, {"query", QJsonObject{}}})},
        {"companion_rerequest",
         [](FloodedHost& host, int) {
             host.h.sendFromViewer(QStringLiteral("StartFileTransport"),
                                   {{"viewer_id", kViewer}, {"session_id", kSession}});
             return true;
         }},
    };
}

// The X server and the GUI application on it, made by main().
struct Desktop {
    lumaris::testing::XvfbServer server;
    std::unique_ptr<QGuiApplication> application;
};

void BM_HostLogUnderViewerFloods(benchmark::State& state) {
    const int perKind = bench::smokeRun() ? 20 : 3'000;
    FloodedHost host;
    if (!host.open()) {
        state.SkipWithError("the host's session with the viewer did not open");
        return;
    }
    for (auto _ : state) {
        const qint64 start = host.logBytes();
        for (const FloodKind& kind : floodKinds()) {
            const qint64 before = host.logBytes();
            for (int n = 0; n < perKind; ++n) {
                if (!kind.send(host, n)) {
                    state.SkipWithError("the flood could not be sent");
                    return;
                }
            }
            if (!(kind.onChannel ? host.awaitChannelRead() : host.awaitSignalingRead())) {
                state.SkipWithError("the host did not read a flood");
                return;
            }
            state.counters[std::string(kind.name) + "_kb"] = static_cast<double>(host.logBytes() - before) / 1024;
        }
        const qint64 floods = host.logBytes();
        host.h.clock.advance(PeerRefusalLog::kWindow);
        state.counters["minute_end_kb"] = static_cast<double>(host.logBytes() - floods) / 1024;
        state.counters["total_kb"] = static_cast<double>(host.logBytes() - start) / 1024;
    }
}
BENCHMARK(BM_HostLogUnderViewerFloods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HostReadsAClipboardFlood(benchmark::State& state) {
    const int texts = bench::smokeRun() ? 300 : 30'000;
    FloodedHost host;
    if (!host.open()) {
        state.SkipWithError("the host's session with the viewer did not open");
        return;
    }
    bench::MainLoopStallMeter meter;
    // The host's clock follows real time, as the system clock would.
    QElapsedTimer real;
    QTimer follow;
    follow.setInterval(10ms);
    QObject::connect(&follow, &QTimer::timeout, &follow,
                     [&] { host.h.clock.advance(std::chrono::milliseconds(real.restart())); });
    for (auto _ : state) {
        real.start();
        follow.start();
        meter.start();
        waitUntil([] { return false; }, 1s);
        state.counters["idle_stall_ms"] = static_cast<double>(meter.longestStall().count());
        for (int n = 0; n < texts; ++n) {
            const QJsonObject text{
                {"type", "clipboard"}, {"format", "text"}, {"text", QStringLiteral("flood %1").arg(n)}};
            if (!host.sendOnChannel(compactJson(text))) {
                state.SkipWithError("the viewer could not send the flood");
                return;
            }
        }
        const qsizetype answers = host.viewer->reliableMessages.filter(QStringLiteral("monitor_info")).size();
        host.sendOnChannel(QStringLiteral(R"({"type":"get_monitors"})"));
        QElapsedTimer sent;
        sent.start();
        meter.start();
        const bool answered = waitUntil(
            [&] { return host.viewer->reliableMessages.filter(QStringLiteral("monitor_info")).size() > answers; },
            600s);
        const qint64 answeredAfter = sent.elapsed();
        meter.stop();
        follow.stop();
        if (!answered) {
            state.SkipWithError("the host did not answer after the flood");
            return;
        }
        state.counters["longest_stall_ms"] = static_cast<double>(meter.longestStall().count());
        state.counters["answered_after_ms"] = static_cast<double>(answeredAfter);
    }
}
BENCHMARK(BM_HostReadsAClipboardFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace lumaris::app

// The desktop lives in main(), so that its X server stops with the benchmark.
int main(int argc, char** argv) {
    lumaris::app::Desktop desktop;
    lumaris::bench::useOwnXServer(desktop.server);
    // Host mode captures the synthetic display, never the X server's screen.
    setenv("LUMARIS_SYNTHETIC_DISPLAY", "1", 1);
    desktop.application = std::make_unique<QGuiApplication>(argc, argv);
    return lumaris::bench::runBenchmarks(argc, argv);
}
