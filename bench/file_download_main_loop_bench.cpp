// How long the Qt main loop is held while a 20 MiB download runs with the file browser open on a
// folder of 200 entries: the real file browser screen (offscreen) and its controller, the viewer's
// file transfer and the host's file service, over a "file-bulk" data channel between two peers of
// one process on loopback. The iteration time is the download's; "longest_stall_ms" is the
// longest time a 5-ms timer of the loop fired late while it ran, and "idle_stall_ms" the same for
// a second of the open browser without a transfer just before: what the machine alone costs.

#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "main_loop_stall_meter.hpp"
#include "run_benchmarks.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "core/clock.hpp"
#include "core/file_preference_store.hpp"
#include "host/host_file_service.hpp"
#include "session/file_transfer_notifier.hpp"
#include "ui/file_browser_controller.hpp"
#include "ui/screens/file_browser_screen.hpp"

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

// One host, one viewer and the file browser on the host's folder of `entries` entries, one of
// them the 20 MiB file.
class FileBrowserSession {
public:
    explicit FileBrowserSession(int entries) {
        home_ = base_.path().toStdString() + "/home";
        downloads_ = base_.path() + QStringLiteral("/downloads");
        fs::create_directories(home_ + "/folder");
        fs::create_directories(downloads_.toStdString());
        for (int i = 1; i < entries; ++i) writeFile(home_ + "/folder/file-" + std::to_string(i) + ".txt", 1000);
        writeFile(home_ + "/folder/big.bin", kDownloadSize);
    }

    bool connect() {
        std::string error;
        const auto channels = peers_.negotiateChannel("file-bulk", &error);
        if (!channels) return false;
        hostChannel_ = channels->offerer;
        viewerChannel_ = channels->answerer;
        host_ = std::make_unique<app::HostFileService>(clock_, app::HostFileLocations{home_, home_ + "/Desktop"});
        host_->setFileChannel(hostChannel_);
        viewer_ = std::make_unique<app::FileTransferNotifier>(clock_, [] { return QStringList(); });
        viewer_->setFileChannel(viewerChannel_);

        auto store = app::FilePreferenceStore::open(base_.path() + QStringLiteral("/preferences.json"));
        if (!store) return false;
        store_ = std::move(*store);
        store_->setValue(app::FileBrowserController::kDownloadFolderKey, downloads_);
        screen_ = std::make_unique<app::FileBrowserScreen>();
        files_ = std::make_unique<app::NotifierFileBrowserFiles>(*viewer_);
        controller_ = std::make_unique<app::FileBrowserController>(
            app::FileBrowserController::Parts{.files = *files_, .store = *store_, .prompts = *screen_});
        QObject::connect(controller_.get(), &app::FileBrowserController::stateChanged, screen_.get(),
                         &app::FileBrowserScreen::showState);
        screen_->resize(1000, 720);
        screen_->show();
        bool listed = false;
        run(controller_->loadDirectory(QString::fromStdString(home_ + "/folder")), listed);
        if (!webrtc::testing::waitUntil([&] { return listed; }, 30s)) return false;
        // The listing's tiles are laid out and drawn before anything is measured.
        webrtc::testing::waitUntil([] { return false; }, 1s);
        return !viewer_->state().currentDirectory.isEmpty();
    }

    // Downloads the big file as the user does: selected, then "Download".
    bool download() {
        fs::remove(downloads_.toStdString() + "/big.bin");
        controller_->toggleSelection(QString::fromStdString(home_ + "/folder/big.bin"));
        bool done = false;
        run(controller_->downloadSelected(), done);
        return webrtc::testing::waitUntil([&] { return done; }, kDownloadLimit) &&
               fs::file_size(downloads_.toStdString() + "/big.bin") == kDownloadSize;
    }

    ~FileBrowserSession() {
        controller_.reset();
        files_.reset();
        screen_.reset();
        viewer_.reset();
        host_.reset();
        webrtc::testing::await(peers_.closeOfferer());
    }

private:
    static QCoro::Task<> finish(QCoro::Task<> task, bool* done) {
        co_await std::move(task);
        *done = true;
    }
    void run(QCoro::Task<> task, bool& done) { running_.push_back(finish(std::move(task), &done)); }

    QTemporaryDir base_;
    std::string home_;
    QString downloads_;
    app::SystemClock clock_;
    webrtc::testing::LoopbackPeers peers_{*peerFactory};
    std::shared_ptr<webrtc::DataChannel> hostChannel_;
    std::shared_ptr<webrtc::DataChannel> viewerChannel_;
    std::unique_ptr<app::HostFileService> host_;
    std::unique_ptr<app::FileTransferNotifier> viewer_;
    std::unique_ptr<app::FilePreferenceStore> store_;
    std::unique_ptr<app::FileBrowserScreen> screen_;
    std::unique_ptr<app::NotifierFileBrowserFiles> files_;
    std::unique_ptr<app::FileBrowserController> controller_;
    std::vector<QCoro::Task<>> running_;
};

void BM_DownloadWithFileBrowserOpen(benchmark::State& state) {
    FileBrowserSession session(static_cast<int>(state.range(0)));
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

// The widget application lives in main(), so that it goes before the program's exit handlers run.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    lumaris::webrtc::PeerConnectionFactory factory(lumaris::webrtc::EngineOptions{.audioOutput = ""});
    lumaris::bench::peerFactory = &factory;
    return lumaris::bench::runBenchmarks(argc, argv);
}
