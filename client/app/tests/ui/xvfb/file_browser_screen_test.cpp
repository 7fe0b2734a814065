#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "screen_texts.hpp"
#include "ui/app_theme.hpp"
#include "ui/screens/file_browser_screen.hpp"
#include "xvfb_display.hpp"

// The file browser on the test's own X server inside a themed root: a listing with its transfers
// and the empty root list, with their texts checked and their pictures kept for a person to look
// at.
namespace lumaris::app {
namespace {

using testing::textsOf;

class FileBrowserScreenTest : public ::testing::Test {
protected:
    void SetUp() override { LUMARIS_REQUIRE_XVFB(); }

    FileBrowserScreen& show(const FileBrowserScreenState& state) {
        root_ = std::make_unique<QWidget>();
        applyTheme(*root_, AppTheme::light());
        auto* layout = new QVBoxLayout(root_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* screen = new FileBrowserScreen;
        layout->addWidget(screen);
        root_->resize(900, 640);
        root_->show();
        root_->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(root_.get()));
        screen->showState(state);
        QTest::qWait(50);
        return *screen;
    }

    QToolButton* button(const QString& tooltip) const {
        for (auto* found : root_->findChildren<QToolButton*>())
            if (found->toolTip() == tooltip) return found;
        return nullptr;
    }

    void saveScreenshot(const QString& name) {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE(root_->grab().save(path)) << path.toStdString();
    }

    std::unique_ptr<QWidget> root_;
};

TEST_F(FileBrowserScreenTest, AListingWithItsTransfersAndTheEmptyRootList) {
    FileBrowserScreenState state;
    state.files.currentPath = QStringLiteral("/home/user");
    state.files.currentDirectory = {
        {.name = "Documents", .path = "/home/user/Documents", .isDirectory = true},
        {.name = "report.pdf", .path = "/home/user/report.pdf", .size = 1536},
        {.name = "notes.txt", .path = "/home/user/notes.txt", .size = 1023},
    };
    state.files.activeTransfers = {
        {.id = "1", .fileName = "movie.mp4", .progress = 0.999, .bytesPerSecond = 1536},
        {.id = "2", .fileName = "notes.txt", .isUpload = true, .status = TransferStatus::Completed},
        {.id = "3",
         .fileName = "big.iso",
         .status = TransferStatus::Failed,
         .errorMessage = QStringLiteral("File not found: /home/user/big.iso")},
    };
    state.selected = {QStringLiteral("/home/user/report.pdf")};
    show(state);
    EXPECT_EQ(textsOf(*root_), (QStringList{"File Manager", "/home/user", "movie.mp4", "99%\n2 KB/s", "notes.txt",
                                            "Completed", "big.iso", "File not found: /home/user/big.iso", "Documents",
                                            "report.pdf", "1.5 KB", "notes.txt", "1023 B"}));
    EXPECT_TRUE(button(QStringLiteral("Download"))->isEnabled());
    EXPECT_TRUE(button(QStringLiteral("Parent folder"))->isEnabled());
    saveScreenshot(QStringLiteral("file_browser_listing"));

    FileBrowserScreenState root;
    root.files.error = QStringLiteral("Not connected to the host (file channel closed). Reconnect and try again.");
    show(root);
    EXPECT_EQ(textsOf(*root_), (QStringList{"File Manager", "This PC",
                                            "Not connected to the host (file channel closed). Reconnect and try again.",
                                            "Folder is empty"}));
    EXPECT_FALSE(button(QStringLiteral("Download"))->isEnabled());
    EXPECT_FALSE(button(QStringLiteral("Parent folder"))->isEnabled());
    saveScreenshot(QStringLiteral("file_browser_root"));
}

}  // namespace
}  // namespace lumaris::app
