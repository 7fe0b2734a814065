// Host mode types a viewer's 60,000-character text into an Xvfb screen of the benchmark's own,
// through the same parts as in a session: the input handler on the Qt main loop, the injection
// queue, the native library loaded by path and its XTEST poster. A focused window reads the keys.
// Reports the longest time the main loop was held while the text was typed (goal: at most 50 ms),
// how long the handler itself held it, and the time until the window had read the whole text.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/clock.hpp"
#include "core/remote_input_key_ledger.hpp"
#include "host/host_input_handler.hpp"
#include "host/host_input_queue.hpp"
#include "host/host_viewer_records.hpp"
#include "host/native_bridge.hpp"
#include "main_loop_stall_meter.hpp"
#include "xvfb/x_test_window.hpp"
#include "xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using lumaris::app::HostInputHandler;
using lumaris::app::HostInputQueue;
using lumaris::app::HostViewerRecords;
using lumaris::app::NativeBridge;
using lumaris::app::RemoteInputKeyLedger;

constexpr qsizetype kTextLength = 60'000;

QString viewerText() {
    const QString alphabet = QStringLiteral("The quick brown fox jumps over the lazy dog, 0123456789 times. ");
    QString text;
    while (text.size() < kTextLength) text += alphabet;
    text.truncate(kTextLength);
    return text;
}

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "host_text_injection_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

void BM_HostTypesALongText(benchmark::State& state) {
    application();
    lumaris::testing::XvfbServer server;
    const auto display = lumaris::testing::XvfbServer::start(server);
    if (!display) {
        state.SkipWithError("Xvfb is not installed or did not start");
        return;
    }
    // The library makes its platform on first use: this benchmark's own X server.
    setenv("DISPLAY", display->c_str(), 1);
    unsetenv("LUMARIS_SYNTHETIC_DISPLAY");
    NativeBridge native(QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH));
    if (!native.initialize()) {
        state.SkipWithError("the native library did not load");
        return;
    }
    RemoteInputKeyLedger ledger;
    HostInputQueue queue(native);
    lumaris::app::SystemClock clock;
    HostViewerRecords records(clock);
    HostInputHandler handler(queue, ledger, {}, records);
    const QString text = viewerText();
    const QString message =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "text"}, {"text", text}}).toJson(QJsonDocument::Compact));

    std::chrono::milliseconds longestStall{0};
    double landedMs = 0;
    double handled = 0;
    bool whole = true;
    for (auto _ : state) {
        lumaris::native::testing::XTestWindow window(*display);
        if (!window.ready()) {
            state.SkipWithError("the reading window did not open");
            return;
        }
        std::atomic<bool> read = false;
        std::u32string typed;
        const auto sent = SteadyClock::now();
        SteadyClock::time_point landed;
        std::thread reader([&] {
            typed = window.typed(kTextLength);
            landed = SteadyClock::now();
            read = true;
        });
        lumaris::bench::MainLoopStallMeter meter;
        meter.start();
        QTimer::singleShot(0, [&] {
            const auto begun = SteadyClock::now();
            handler.handle(QStringLiteral("viewer"), message, nullptr);
            handled = std::max(handled, std::chrono::duration<double, std::milli>(SteadyClock::now() - begun).count());
        });
        QEventLoop loop;
        QTimer done;
        QObject::connect(&done, &QTimer::timeout, &loop, [&] {
            if (read) loop.quit();
        });
        done.start(1);
        loop.exec();
        meter.stop();
        reader.join();
        longestStall = std::max(longestStall, meter.longestStall());
        landedMs = std::max(landedMs, std::chrono::duration<double, std::milli>(landed - sent).count());
        whole = whole && typed == text.toStdU32String();
    }
    if (!whole) state.SkipWithError("the window did not read the whole text in order");
    state.counters["longest_stall_ms"] = double(longestStall.count());
    state.counters["handler_ms"] = handled;
    state.counters["text_landed_ms"] = landedMs;
    state.counters["characters"] = double(kTextLength);
}
BENCHMARK(BM_HostTypesALongText)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
