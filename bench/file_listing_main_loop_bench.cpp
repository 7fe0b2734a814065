// How long the Qt main loop is held while the file browser lists a host folder of 100,000 entries
// (a photo dump): the real file browser screen on an X server of the benchmark's own, its
// controller, the viewer's file transfer and the host's file service, over a "file-bulk" data
// channel between two peers of one process on loopback. The iteration time is the listing's, from
// the click until it ended; "longest_stall_ms" is the longest time a 5-ms timer of the loop fired
// late meanwhile (the goal is 50 ms at most), "idle_stall_ms" the same for a second of the open
// browser just before, "first_rows_ms" when its first rows were shown, "listing_mib" the bytes of
// the host's answer, and "peak_rss_growth_mib" how far the resident memory of the process rose
// above where it stood before the listing (the host's and the viewer's together: both live here).

#include "file_browser_session.hpp"
#include "main_loop_stall_meter.hpp"
#include "peak_resident_memory.hpp"
#include "run_benchmarks.hpp"
#include "smoke_run.hpp"
#include "own_x_server.hpp"

#include <QAbstractItemView>
#include <QApplication>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "host/host_file_list_response.hpp"
#include "host/host_file_listing.hpp"
#include "ui/app_theme.hpp"

namespace lumaris::bench {
namespace {

using namespace std::chrono_literals;

const int kEntries = smokeRun() ? 5'000 : 100'000;
constexpr auto kListingLimit = std::chrono::milliseconds(120s);

// Made by main(), which owns it beside the application on its X server.
webrtc::PeerConnectionFactory* peerFactory = nullptr;

// Empty files that say they hold a few MiB each, as a camera names them.
bool writePhotoDump(const std::string& folder, int count) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/IMG_20240101_%06d.jpg", i);
        const int file = ::open((folder + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (file < 0) return false;
        const bool sized = ::ftruncate(file, 2'000'000 + (i % 3'000) * 1'000) == 0;
        ::close(file);
        if (!sized) return false;
    }
    return true;
}

// The bytes of the host's answer to a listing of `folder`.
double listingMiB(const std::string& home, const std::string& folder) {
    const app::HostFileRoot root(home);
    const auto path = root.resolve(folder);
    if (!path) return 0;
    const auto entries = app::listHostDirectory(root, *path);
    if (!entries) return 0;
    std::size_t bytes = 0;
    for (const std::string& text : app::listResponseTexts(std::string(36, 'r'), folder, *entries)) bytes += text.size();
    return static_cast<double>(bytes) / (1 << 20);
}

// Whether the browser shows rows of the listing on its way.
bool showsArrivingRows(FileBrowserSession& session) {
    const auto* list = session.screen().findChild<QAbstractItemView*>();
    return session.viewer().state().isLoading && list != nullptr && list->isVisible() && list->model() != nullptr &&
           list->model()->rowCount() > 0;
}

void BM_ListingOfAHundredThousandEntries(benchmark::State& state) {
    if (peerFactory == nullptr) {
        state.SkipWithError("Xvfb is needed");
        return;
    }
    FileBrowserSession session(*peerFactory);
    const std::string photos = session.home() + "/photos";
    const std::string small = session.home() + "/small";
    if (!writePhotoDump(photos, kEntries) || !writePhotoDump(small, 3)) {
        state.SkipWithError("the host's folders could not be written");
        return;
    }
    if (!session.connect()) {
        state.SkipWithError("the file channel did not open");
        return;
    }
    app::applyTheme(session.screen(), app::AppTheme::light());
    const double answerMiB = listingMiB(session.home(), photos);
    MainLoopStallMeter meter;
    std::chrono::milliseconds longest{};
    std::chrono::milliseconds idle{};
    double firstRowsMs = -1;
    double growthMiB = 0;
    for (auto _ : state) {
        // Each listing starts from a small folder shown, as a click into the photo folder does.
        if (!session.list(small, kListingLimit)) {
            state.SkipWithError("the small folder was not listed");
            return;
        }
        meter.start();
        webrtc::testing::waitUntil([] { return false; }, 1s);
        idle = std::max(idle, meter.longestStall());
        resetPeakResidentMemory();
        const double before = residentMiB().value_or(0);
        meter.start();
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> firstRows;
        const bool listed = session.list(photos, kListingLimit, [&] {
            if (!firstRows && showsArrivingRows(session)) firstRows = std::chrono::steady_clock::now();
        });
        const auto end = std::chrono::steady_clock::now();
        // The rows of the whole listing are laid out and drawn as well.
        webrtc::testing::waitUntil([] { return false; }, 200ms);
        meter.stop();
        if (!listed || session.viewer().state().currentDirectory.size() != kEntries) {
            state.SkipWithError("the photo folder was not listed whole");
            return;
        }
        longest = std::max(longest, meter.longestStall());
        growthMiB = std::max(growthMiB, residentMiB("VmHWM").value_or(0) - before);
        if (firstRows) firstRowsMs = std::chrono::duration<double, std::milli>(*firstRows - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["entries"] = kEntries;
    state.counters["longest_stall_ms"] = static_cast<double>(longest.count());
    state.counters["idle_stall_ms"] = static_cast<double>(idle.count());
    state.counters["first_rows_ms"] = firstRowsMs;
    state.counters["listing_mib"] = answerMiB;
    state.counters["peak_rss_growth_mib"] = growthMiB;
}
BENCHMARK(BM_ListingOfAHundredThousandEntries)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumaris::bench

// The X server and the widget application live in main(), so that they go after the benchmarks
// and before the program's exit handlers run.
int main(int argc, char** argv) {
    lumaris::testing::XvfbServer server;
    const auto display = lumaris::bench::useOwnXServer(server);
    QApplication application(argc, argv);
    lumaris::webrtc::PeerConnectionFactory factory(lumaris::webrtc::EngineOptions{.audioOutput = ""});
    if (display) lumaris::bench::peerFactory = &factory;
    return lumaris::bench::runBenchmarks(argc, argv);
}
