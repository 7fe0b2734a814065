// How long the Qt main loop is held while a 20 MiB download runs with the file browser open on a
// folder of 200 entries: the real file browser screen (offscreen) and its controller, the viewer's
// file transfer and the host's file service, over a "file-bulk" data channel between two peers of
// one process on loopback. The iteration time is the download's; "longest_stall_ms" is the
// longest time a 5-ms timer of the loop fired late while it ran, and "idle_stall_ms" the same for
// a second of the open browser without a transfer just before: what the machine alone costs.

#include "file_browser_session.hpp"
#include "main_loop_stall_meter.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

namespace lumaris::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kDownloadSize = 20u << 20;
constexpr auto kDownloadLimit = std::chrono::milliseconds(600s);

// Made by main(), which owns it beside the application.
webrtc::PeerConnectionFactory* peerFactory = nullptr;

void writeFile(const fs::path& path, std::size_t size) {
    std::ofstream file(path, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (std::size_t written = 0; written < size; written += block.size())
        file.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
}

// The file browser on the host's folder of `entries` entries, one of them the 20 MiB file.
class DownloadSession {
public:
    explicit DownloadSession(int entries) : session_(*peerFactory) {
        folder_ = session_.home() + "/folder";
        fs::create_directories(folder_);
        for (int i = 1; i < entries; ++i) writeFile(folder_ + "/file-" + std::to_string(i) + ".txt", 1000);
        writeFile(folder_ + "/big.bin", kDownloadSize);
    }

    bool connect() {
        if (!session_.connect() || !session_.list(folder_, 30s)) return false;
        // The listing's rows are laid out and drawn before anything is measured.
        webrtc::testing::waitUntil([] { return false; }, 1s);
        return !session_.viewer().state().currentDirectory.isEmpty();
    }

    bool download() {
        const std::string target = session_.downloads().toStdString() + "/big.bin";
        fs::remove(target);
        return session_.download(folder_ + "/big.bin", kDownloadLimit) && fs::file_size(target) == kDownloadSize;
    }

private:
    FileBrowserSession session_;
    std::string folder_;
};

void BM_DownloadWithFileBrowserOpen(benchmark::State& state) {
    DownloadSession session(static_cast<int>(state.range(0)));
    if (!session.connect()) {
        state.SkipWithError("the file browser could not list the host's folder");
        return;
    }
    MainLoopStallMeter meter;
    std::chrono::milliseconds longest{};
    std::chrono::milliseconds idle{};
    for (auto _ : state) {
        meter.start();
        webrtc::testing::waitUntil([] { return false; }, 1s);
        idle = std::max(idle, meter.longestStall());
        meter.start();
        const auto start = std::chrono::steady_clock::now();
        const bool downloaded = session.download();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        meter.stop();
        if (!downloaded) {
            state.SkipWithError("the download did not complete");
            return;
        }
        longest = std::max(longest, meter.longestStall());
        state.SetIterationTime(elapsed.count());
    }
    state.counters["longest_stall_ms"] = static_cast<double>(longest.count());
    state.counters["idle_stall_ms"] = static_cast<double>(idle.count());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadSize));
}
BENCHMARK(BM_DownloadWithFileBrowserOpen)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumaris::bench

int main(int argc, char** argv) {
    return lumaris::bench::runOffscreenBenchmarks(argc, argv, lumaris::bench::peerFactory);
}
