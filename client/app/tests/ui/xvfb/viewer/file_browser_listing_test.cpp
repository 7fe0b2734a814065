#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "await_task.hpp"
#include "core/clock.hpp"
#include "event_wait.hpp"
#include "fake_clock.hpp"
#include "host/host_file_service.hpp"
#include "loop_turns.hpp"
#include "loopback_peers.hpp"
#include "memory_preference_store.hpp"
#include "peer_connection_factory.hpp"
#include "session/file_transfer_notifier.hpp"
#include "session/resident_memory.hpp"
#include "task_probe.hpp"
#include "ui/app_theme.hpp"
#include "ui/file_browser_controller.hpp"
#include "ui/screens/file_browser_screen.hpp"
#include "xvfb_display.hpp"

// The file browser on the test's own X server listing a large host folder through the host's own
// file service, over a real "file-bulk" channel between two peers on loopback: its first rows show
// while the rest is on its way, no widget is made per entry, and the loop keeps turning.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

constexpr int kEntries = 30'000;

class FileBrowserListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        ASSERT_TRUE(base_.isValid());
        home_ = base_.path().toStdString();
        factory_ = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
        peers_ = std::make_unique<webrtc::testing::LoopbackPeers>(*factory_);
        std::string error;
        const auto channels = peers_->negotiateChannel("file-bulk", &error);
        ASSERT_TRUE(channels) << error;
        host_ = std::make_unique<HostFileService>(hostClock_, HostFileLocations{home_, home_ + "/Desktop"});
        host_->setFileChannel(channels->offerer);
        // The viewer's time stands still, so that no time limit ends the listing however slowly a
        // sanitizer build serves it.
        viewer_ = std::make_unique<FileTransferNotifier>(viewerClock_, [] { return QStringList(); });
        viewer_->setFileChannel(channels->answerer);

        root_ = std::make_unique<QWidget>();
        applyTheme(*root_, AppTheme::light());
        auto* layout = new QVBoxLayout(root_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        screen_ = new FileBrowserScreen;
        layout->addWidget(screen_);
        files_ = std::make_unique<NotifierFileBrowserFiles>(*viewer_);
        controller_ = std::make_unique<FileBrowserController>(FileBrowserController::Parts{*files_, store_, *screen_});
        QObject::connect(controller_.get(), &FileBrowserController::stateChanged, screen_,
                         &FileBrowserScreen::showState);
        root_->resize(1000, 720);
        root_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root_.get()));
    }

    void TearDown() override {
        controller_.reset();
        files_.reset();
        root_.reset();
        viewer_.reset();
        host_.reset();
        if (peers_) webrtc::testing::await(peers_->closeOfferer());
        peers_.reset();
        factory_.reset();
    }

    // Empty files named as a camera names them.
    void writePhotos(const std::string& folder, int count) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/IMG_20240101_%06d.jpg", i);
            const int file = ::open((folder + name).c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(file, 0);
            ::close(file);
        }
    }

    const QAbstractItemModel* shownRows() const {
        const auto* list = root_->findChild<QAbstractItemView*>();
        return list != nullptr && list->isVisibleTo(root_.get()) ? list->model() : nullptr;
    }

    QTemporaryDir base_;
    std::string home_;
    SystemClock hostClock_;
    testing::FakeClock viewerClock_;
    testing::MemoryPreferenceStore store_;
    std::unique_ptr<webrtc::PeerConnectionFactory> factory_;
    std::unique_ptr<webrtc::testing::LoopbackPeers> peers_;
    std::unique_ptr<HostFileService> host_;
    std::unique_ptr<FileTransferNotifier> viewer_;
    std::unique_ptr<QWidget> root_;
    FileBrowserScreen* screen_ = nullptr;
    std::unique_ptr<NotifierFileBrowserFiles> files_;
    std::unique_ptr<FileBrowserController> controller_;
};

TEST_F(FileBrowserListingTest, ALargeFolderShowsItsRowsAsTheyComeWhileTheLoopTurns) {
    const std::string photos = home_ + "/photos";
    writePhotos(photos, kEntries);
    const qsizetype widgets = root_->findChildren<QWidget*>().size();
    const qint64 before = residentMemoryMiB().value_or(-1);
    webrtc::testing::LoopTurns loop;
    const testing::TaskProbe<> listing(controller_->loadDirectory(QString::fromStdString(photos)));
    bool rowsWhileLoading = false;
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            const QAbstractItemModel* rows = shownRows();
            rowsWhileLoading |= viewer_->state().isLoading && rows != nullptr && rows->rowCount() > 0;
            return listing.settled();
        },
        300s));
    QTest::qWait(100);
    std::cout << "file browser listing of " << kEntries << " entries: resident memory " << before << " -> "
              << residentMemoryMiB().value_or(-1) << " MiB, longest pause of the loop " << loop.longestPauseMs()
              << " ms, longest it held itself " << loop.longestHeldMs() << " ms\n";

    ASSERT_EQ(viewer_->state().currentDirectory.size(), kEntries);
    EXPECT_FALSE(viewer_->state().error);
    // Far above what a sanitizer build takes, far below the seconds that a widget per entry took.
    // What a loaded machine adds, keeping the loop's thread waiting for a core, does not count.
    EXPECT_LT(loop.longestHeldMs(), 1000);
    EXPECT_EQ(root_->findChildren<QWidget*>().size(), widgets);
    EXPECT_TRUE(rowsWhileLoading);
    const QAbstractItemModel* rows = shownRows();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->rowCount(), kEntries);
    EXPECT_EQ(rows->index(kEntries - 1, 0).data().toString(), QStringLiteral("IMG_20240101_029999.jpg"));
}

}  // namespace
}  // namespace lumaris::app
