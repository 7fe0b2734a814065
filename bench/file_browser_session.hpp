// The real file browser screen and its controller over the viewer's file transfer, against the
// host's file service, over a "file-bulk" data channel between two peers of one process on
// loopback: what the file browser benchmarks run. Lives on the thread of the Qt application.
#pragma once

#include "event_wait.hpp"
#include "loopback_peers.hpp"
#include "run_benchmarks.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/file_preference_store.hpp"
#include "host/host_file_service.hpp"
#include "session/file_transfer_notifier.hpp"
#include "ui/file_browser_controller.hpp"
#include "ui/screens/file_browser_screen.hpp"

namespace lumaris::bench {

class FileBrowserSession {
public:
    explicit FileBrowserSession(webrtc::PeerConnectionFactory& factory) : peers_(factory) {
        home_ = base_.path().toStdString() + "/home";
        downloads_ = base_.path() + QStringLiteral("/downloads");
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(downloads_.toStdString());
    }

    ~FileBrowserSession() {
        controller_.reset();
        files_.reset();
        screen_.reset();
        viewer_.reset();
        host_.reset();
        webrtc::testing::await(peers_.closeOfferer());
    }

    // The host's home folder, where the host's files go before `connect`.
    const std::string& home() const { return home_; }
    const QString& downloads() const { return downloads_; }

    // Opens the channel, and the browser in a window of 1000 x 720 on the root list. Without
    // `serveFiles` the host's file service stays away and the caller plays the host on
    // `hostChannel()`.
    bool connect(bool serveFiles = true) {
        std::string error;
        const auto channels = peers_.negotiateChannel("file-bulk", &error);
        if (!channels) return false;
        hostChannel_ = channels->offerer;
        viewerChannel_ = channels->answerer;
        if (serveFiles) {
            host_ = std::make_unique<app::HostFileService>(clock_, app::HostFileLocations{home_, home_ + "/Desktop"});
            host_->setFileChannel(hostChannel_);
        }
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
        return true;
    }

    // Lists the host's `path` as a click on its folder does, and waits until the listing ended;
    // `eachTurn` runs at every turn of the loop meanwhile.
    bool list(const std::string& path, std::chrono::milliseconds limit, const std::function<void()>& eachTurn = {}) {
        bool listed = false;
        run(controller_->loadDirectory(QString::fromStdString(path)), listed);
        const bool ended = webrtc::testing::waitUntil(
            [&] {
                if (eachTurn) eachTurn();
                return listed;
            },
            limit);
        return ended && !viewer_->state().error;
    }

    // Downloads the host's file at `path` as the user does: selected, then "Download".
    bool download(const std::string& path, std::chrono::milliseconds limit,
                  const std::function<void()>& eachTurn = {}) {
        controller_->toggleSelection(app::FileEntry{.name = {}, .path = QString::fromStdString(path)});
        bool done = false;
        run(controller_->downloadSelected(), done);
        return webrtc::testing::waitUntil(
            [&] {
                if (eachTurn) eachTurn();
                return done;
            },
            limit);
    }

    const app::FileTransferNotifier& viewer() const { return *viewer_; }
    webrtc::DataChannel& hostChannel() { return *hostChannel_; }
    app::FileBrowserScreen& screen() { return *screen_; }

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
    webrtc::testing::LoopbackPeers peers_;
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

// What main() of a benchmark of the browser drawn offscreen does: the widget application and the
// peers' factory live there, so that they go before the program's exit handlers run; `factory`
// points at the latter meanwhile.
inline int runOffscreenBenchmarks(int argc, char** argv, webrtc::PeerConnectionFactory*& factory) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    webrtc::PeerConnectionFactory peers(webrtc::EngineOptions{.audioOutput = ""});
    factory = &peers;
    return runBenchmarks(argc, argv);
}

}  // namespace lumaris::bench
