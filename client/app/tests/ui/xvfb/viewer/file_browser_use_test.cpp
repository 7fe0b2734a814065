#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "await_task.hpp"
#include "core/clock.hpp"
#include "event_wait.hpp"
#include "fake_clock.hpp"
#include "host/host_file_service.hpp"
#include "loopback_peers.hpp"
#include "memory_preference_store.hpp"
#include "peer_connection_factory.hpp"
#include "session/file_transfer_notifier.hpp"
#include "ui/app_theme.hpp"
#include "ui/file_browser_controller.hpp"
#include "ui/route_screens.hpp"
#include "ui/screens/file_browser_screen.hpp"
#include "ui/widgets/snack_bar.hpp"
#include "x_desktop.hpp"
#include "xvfb_display.hpp"

// The file browser used as a person uses it: its window under a window manager on the test's own
// X server, driven by xdotool's clicks and keys, browsing a small tree that the host's own file
// service serves over a real "file-bulk" channel between two peers on loopback. What the browser
// asks of the session is recorded on the way.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
using testing::xdotool;

// The session's file transfer, with the listings and downloads that the browser asked of it.
class RecordedFiles final : public FileBrowserFiles {
public:
    explicit RecordedFiles(FileTransferNotifier& notifier) : inner_(notifier) {
        connect(&inner_, &FileBrowserFiles::stateChanged, this, &FileBrowserFiles::stateChanged);
    }

    const FileTransferState& state() const override { return inner_.state(); }
    QCoro::Task<FileTransferResult<QList<FileEntry>>> listDirectory(QString path) override {
        listed << path;
        return inner_.listDirectory(std::move(path));
    }
    QCoro::Task<FileTransferResult<void>> downloadFile(QString remotePath, QString folder) override {
        downloaded << remotePath;
        return inner_.downloadFile(std::move(remotePath), std::move(folder));
    }
    QCoro::Task<FileTransferResult<void>> uploadFile(QString localPath, QString remoteDirectory) override {
        return inner_.uploadFile(std::move(localPath), std::move(remoteDirectory));
    }
    void cancelTransfer(const QString& transferId) override { inner_.cancelTransfer(transferId); }

    QStringList listed;
    QStringList downloaded;

private:
    NotifierFileBrowserFiles inner_;
};

// Every notice the screen shows, in order, also those that a later one replaced at once.
class ShownNotices final : public QObject {
public:
    explicit ShownNotices(QWidget& screen) { screen.installEventFilter(this); }

    QStringList messages;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildPolished) {
            if (auto* bar = qobject_cast<SnackBar*>(static_cast<QChildEvent*>(event)->child()))
                messages << bar->message();
        }
        return false;
    }
};

class FileBrowserUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        LUMARIS_REQUIRE_XVFB();
        if (!testing::WindowManager::available()) GTEST_SKIP() << "openbox, xdotool and xprop are needed";
        ASSERT_TRUE(base_.isValid() && downloads_.isValid());
        home_ = base_.path();
        writeTree();
        windowManager_ = std::make_unique<testing::WindowManager>();
        ASSERT_TRUE(windowManager_->running());

        factory_ = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
        peers_ = std::make_unique<webrtc::testing::LoopbackPeers>(*factory_);
        std::string error;
        const auto channels = peers_->negotiateChannel("file-bulk", &error);
        ASSERT_TRUE(channels) << error;
        const std::string home = home_.toStdString();
        host_ = std::make_unique<HostFileService>(hostClock_, HostFileLocations{home, home + "/Desktop"});
        host_->setFileChannel(channels->offerer);
        // The viewer's time stands still, so that no time limit of its own ends a step however
        // slowly a loaded machine runs it.
        viewer_ = std::make_unique<FileTransferNotifier>(viewerClock_, [] { return QStringList(); });
        viewer_->setFileChannel(channels->answerer);
        store_.setValue(FileBrowserController::kDownloadFolderKey, downloads_.path());

        root_ = std::make_unique<QWidget>();
        root_->setWindowTitle(QStringLiteral("File Manager"));
        applyTheme(*root_, AppTheme::light());
        auto* layout = new QVBoxLayout(root_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        screen_ = new FileBrowserScreen;
        layout->addWidget(screen_);
        notices_ = std::make_unique<ShownNotices>(*screen_);
        files_ = std::make_unique<RecordedFiles>(*viewer_);
        controller_ = std::make_unique<FileBrowserController>(FileBrowserController::Parts{*files_, store_, *screen_});
        connectFileBrowser(*screen_, *controller_);
        root_->resize(1000, 700);
        root_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root_.get(), testing::WindowManager::kMapLimitMs));
        ASSERT_TRUE(testing::WindowManager::activate(*root_));
        ASSERT_TRUE(QTest::qWaitForWindowActive(root_.get(), testing::WindowManager::kMapLimitMs));
        auto starting = controller_->start();
        ASSERT_TRUE(settled());
        ASSERT_EQ(shownNames(), (QStringList{"docs", "music", "notes.txt", "photo.jpg"}));
    }

    void TearDown() override {
        controller_.reset();
        files_.reset();
        notices_.reset();
        root_.reset();
        viewer_.reset();
        host_.reset();
        if (peers_) webrtc::testing::await(peers_->closeOfferer());
        peers_.reset();
        factory_.reset();
        windowManager_.reset();
    }

    // Folders first, as the host sorts them: whichever row a stray second click lands on opens or
    // selects something.
    void writeTree() {
        QDir home(home_);
        for (const char* folder : {"docs/a_sub", "docs/b_sub", "music"}) ASSERT_TRUE(home.mkpath(folder));
        for (const auto& [name, content] : {std::pair{"docs/readme.txt", "read me"}, std::pair{"music/song.mp3", "la"},
                                            std::pair{"notes.txt", "twelve bytes"}, std::pair{"photo.jpg", "jpg"}}) {
            QFile file(home.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
    }

    QString remote(const QString& relative) const { return relative.isEmpty() ? home_ : home_ + u'/' + relative; }

    QAbstractItemView& list() const { return *root_->findChild<QAbstractItemView*>(QStringLiteral("fileEntries")); }

    // The browser has no listing on its way and shows the last one's rows.
    bool settled() const {
        return waitUntil([&] { return !controller_->state().listing && !viewer_->state().isLoading; }, 20s);
    }

    QStringList shownNames() const {
        QStringList names;
        if (!list().isVisibleTo(root_.get())) return names;
        for (int row = 0; row < list().model()->rowCount(); ++row)
            names << list().model()->index(row, 0).data().toString();
        return names;
    }

    QString currentName() const { return list().currentIndex().data().toString(); }

    QPoint rowOnScreen(const QString& name) const {
        const int row = static_cast<int>(shownNames().indexOf(name));
        EXPECT_GE(row, 0) << name.toStdString();
        const QRect rect = list().visualRect(list().model()->index(row, 0));
        return list().viewport()->mapToGlobal(rect.center());
    }

    QToolButton& button(const QString& tooltip) const {
        for (auto* found : root_->findChildren<QToolButton*>())
            if (found->toolTip() == tooltip) return *found;
        ADD_FAILURE() << tooltip.toStdString();
        return *root_->findChild<QToolButton*>();
    }

    // Clicks with `button` at `at` and waits until the click was handled.
    void click(QPoint at, int button = 1) {
        ASSERT_TRUE(xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}));
        ASSERT_TRUE(waitUntil([&] { return QCursor::pos() == at; }));
        const int before = releases_.count();
        ASSERT_TRUE(xdotool({"click", QString::number(button)}));
        ASSERT_TRUE(releases_.waitFor(before + 1));
    }

    void press(const QString& key) {
        const int before = keyReleases_.count();
        ASSERT_TRUE(xdotool({"key", key}));
        ASSERT_TRUE(keyReleases_.waitFor(before + 1));
    }

    // Whether the keyboard's focus shows at `at` of `widget` as a ring in the theme's primary colour.
    bool wearsFocusRing(const QWidget& widget, QPoint at) const {
        const QColor shown = root_->grab().toImage().pixelColor(widget.mapTo(root_.get(), at));
        return shown.rgb() == AppTheme::light().primary.rgb();
    }

    // Presses `key` until `target` has the keyboard's focus; false when twenty presses did not
    // bring it there.
    bool tabTo(const QWidget& target, const QString& key = QStringLiteral("Tab")) {
        for (int presses = 0; presses < 20 && QApplication::focusWidget() != &target; ++presses) press(key);
        return QApplication::focusWidget() == &target;
    }

    QTemporaryDir base_;
    QTemporaryDir downloads_;
    QString home_;
    SystemClock hostClock_;
    testing::FakeClock viewerClock_;
    testing::MemoryPreferenceStore store_;
    std::unique_ptr<testing::WindowManager> windowManager_;
    std::unique_ptr<webrtc::PeerConnectionFactory> factory_;
    std::unique_ptr<webrtc::testing::LoopbackPeers> peers_;
    std::unique_ptr<HostFileService> host_;
    std::unique_ptr<FileTransferNotifier> viewer_;
    std::unique_ptr<QWidget> root_;
    FileBrowserScreen* screen_ = nullptr;
    std::unique_ptr<ShownNotices> notices_;
    std::unique_ptr<RecordedFiles> files_;
    std::unique_ptr<FileBrowserController> controller_;
    testing::WindowInputCounter releases_{QEvent::MouseButtonRelease};
    testing::WindowInputCounter keyReleases_{QEvent::KeyRelease};
};

// The second click of a double-click comes once the host has answered the first: it lands on a row
// of the folder then shown, and must not act on it.
TEST_F(FileBrowserUseTest, ADoubleClickActsOnlyOnTheRowItWasMadeOn) {
    QStyleHints& hints = *QGuiApplication::styleHints();
    const auto restore = qScopeGuard(
        [&hints, interval = hints.mouseDoubleClickInterval()] { hints.setMouseDoubleClickInterval(interval); });
    hints.setMouseDoubleClickInterval(20'000);
    struct Case {
        const char* row;
        QStringList listed;
        QStringList selected;
    };
    for (const Case& each : {Case{"docs", {remote("docs")}, {}}, Case{"notes.txt", {}, {remote("notes.txt")}}}) {
        SCOPED_TRACE(each.row);
        files_->listed.clear();
        const QPoint at = rowOnScreen(QString::fromLatin1(each.row));
        click(at);
        ASSERT_TRUE(settled());
        click(at);
        ASSERT_TRUE(settled());
        EXPECT_EQ(files_->listed, each.listed);
        EXPECT_EQ(controller_->state().selected, each.selected);
        auto back = controller_->loadDirectory(home_);
        ASSERT_TRUE(settled());
    }
}

TEST_F(FileBrowserUseTest, TheKeyboardAloneOpensAFolderGoesUpAndDownloadsAFile) {
    ASSERT_TRUE(tabTo(list()));
    EXPECT_EQ(currentName(), QStringLiteral("docs"));
    const QRect focused = list().visualRect(list().currentIndex());
    EXPECT_TRUE(wearsFocusRing(*list().viewport(), QPoint(focused.left() + 1, focused.center().y())));
    press(QStringLiteral("Down"));
    EXPECT_EQ(currentName(), QStringLiteral("music"));
    press(QStringLiteral("End"));
    EXPECT_EQ(currentName(), QStringLiteral("photo.jpg"));
    press(QStringLiteral("Home"));
    press(QStringLiteral("Return"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(files_->listed.back(), remote("docs"));
    EXPECT_EQ(shownNames(), (QStringList{"a_sub", "b_sub", "readme.txt"}));
    EXPECT_EQ(QApplication::focusWidget(), &list()) << "the list keeps the focus across the folder it opened";
    EXPECT_EQ(currentName(), QStringLiteral("a_sub"));

    press(QStringLiteral("shift+Tab"));
    QWidget* path = QApplication::focusWidget();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->objectName(), QStringLiteral("pathButton"));
    EXPECT_TRUE(wearsFocusRing(*path, QPoint(1, path->height() / 2)));
    ASSERT_TRUE(tabTo(button(QStringLiteral("Parent folder")), QStringLiteral("shift+Tab")));
    press(QStringLiteral("space"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(files_->listed.back(), home_);
    ASSERT_TRUE(tabTo(list()));
    press(QStringLiteral("Down"));
    press(QStringLiteral("Down"));
    press(QStringLiteral("space"));
    EXPECT_EQ(controller_->state().selected, QStringList{remote("notes.txt")});
    ASSERT_TRUE(tabTo(button(QStringLiteral("Download"))));
    press(QStringLiteral("space"));
    ASSERT_TRUE(waitUntil([&] { return notices_->messages.contains(QStringLiteral("Downloaded 1 file")); }, 20s));
    EXPECT_EQ(files_->downloaded, QStringList{remote("notes.txt")});
    QFile saved(QDir(downloads_.path()).filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("twelve bytes"));

    // The finished transfer's row has no button, and the panel is no stop of its own.
    ASSERT_TRUE(tabTo(list()));
    press(QStringLiteral("shift+Tab"));
    EXPECT_EQ(QApplication::focusWidget(), path);
}

// A long press (the context button) selects a folder as the browser allows; Download then fetches
// the files beside it and says plainly that folders are not downloaded.
TEST_F(FileBrowserUseTest, ASelectedFolderIsNeverAskedForAsAFileAndThePersonIsToldWhy) {
    click(rowOnScreen(QStringLiteral("music")), 3);
    click(rowOnScreen(QStringLiteral("notes.txt")));
    EXPECT_EQ(controller_->state().selected, (QStringList{remote("music"), remote("notes.txt")}));
    QToolButton& download = button(QStringLiteral("Download"));
    ASSERT_TRUE(download.isEnabled());
    click(download.mapToGlobal(download.rect().center()));
    const QString closing = QStringLiteral("Downloaded 1 file. Folders are not downloaded: music");
    ASSERT_TRUE(waitUntil([&] { return notices_->messages.contains(closing); }, 20s));

    EXPECT_EQ(files_->downloaded, QStringList{remote("notes.txt")});
    EXPECT_EQ(notices_->messages, (QStringList{QStringLiteral("Folders are not downloaded: music"), closing}));
    ASSERT_EQ(viewer_->state().activeTransfers.size(), 1);
    EXPECT_EQ(viewer_->state().activeTransfers.front().status, TransferStatus::Completed);
    EXPECT_TRUE(QFile::exists(QDir(downloads_.path()).filePath(QStringLiteral("notes.txt"))));
    EXPECT_TRUE(controller_->state().selected.isEmpty());
}

}  // namespace
}  // namespace lumaris::app
