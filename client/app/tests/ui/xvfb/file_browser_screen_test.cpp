/*
 * Builds the file browser in a real window, feeds it states and checks what comes out: the texts
 * of its widgets, the rows of its item model, its signals, its geometry and the pixels of a
 * grabbed picture. A test fills a FileBrowserScreenState, passes it to show(), which puts up a
 * fresh root window, and then changes the same state and hands it to showState() to see what the
 * screen keeps and what it replaces. The lookup helpers go through root_, so show() has to come
 * before them. Two tests drive the choosers as pending tasks, and one connects a controller under
 * a fake clock.
 */
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "rendered_contrast.hpp"
#include "screen_texts.hpp"
#include "ui/app_theme.hpp"
#include "ui/file_entry_model.hpp"
#include "ui/screens/file_browser_screen.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/file_browser_rows.hpp"
#include "ui/widgets/file_entry_list.hpp"
#include "x_desktop.hpp"
#include "xvfb_display.hpp"

// The file browser on the test's own X server inside a themed root: a listing with its transfers
// and the empty root list, with their texts checked and their pictures kept for a person to look
// at; rows that stay while a transfer runs, a large listing shown as it comes without a widget
// per entry, loading while the host's first listing is on its way, and the folder chooser.
namespace lumaris::app {
namespace {

using testing::textsOf;

class FileBrowserScreenTest : public ::testing::Test {
protected:
    void SetUp() override { LUMARIS_REQUIRE_XVFB(); }

    // Each call builds a new window and destroys the one before it, screen included. A reference
    // or pointer obtained from an earlier call dangles after the next one.
    FileBrowserScreen& show(const FileBrowserScreenState& state, const ThemeData& theme = AppTheme::light()) {
        root_ = std::make_unique<QWidget>();
        applyTheme(*root_, theme);
        auto* layout = new QVBoxLayout(root_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // Created without a parent: adding it to the layout makes root_ its parent, so it is
        // deleted together with the root.
        auto* screen = new FileBrowserScreen;
        layout->addWidget(screen);
        root_->resize(900, 640);
        root_->show();
        // The branch depends on windowManager_, so a test that wants a managed window must set it
        // before calling show(). Under a manager the window has to be exposed first, since only a
        // mapped window can be activated.
        if (windowManager_) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(root_.get(), testing::WindowManager::kMapLimitMs));
            EXPECT_TRUE(testing::WindowManager::activate(*root_));
        } else {
            root_->activateWindow();
        }
        // EXPECT and not ASSERT, here and above: gtest's ASSERT macros return without a value,
        // which a function returning a reference cannot do.
        EXPECT_TRUE(QTest::qWaitForWindowActive(root_.get(), testing::WindowManager::kMapLimitMs));
        screen->showState(state);
        // Runs the event loop so that posted layout and paint work is done before a test measures
        // or grabs anything.
        QTest::qWait(50);
        return *screen;
    }

    // The result of the search is dereferenced unchecked, so the root must already hold a screen
    // with a list in it.
    FileEntryList& entryList() const { return *root_->findChild<FileEntryList*>(); }
    const QAbstractItemModel& entryRows() const { return *entryList().model(); }

    // The texts of the listing's rows: each entry's name and, for a file, its size.
    QStringList rowTexts() const {
        QStringList texts;
        for (int row = 0; row < entryRows().rowCount(); ++row) {
            const QModelIndex index = entryRows().index(row, 0);
            texts << index.data().toString();
            // An entry without a detail adds one text and not two, so a folder and two files give
            // 1 + 2 + 2 = 5 strings.
            if (const QString detail = index.data(FileEntryModel::DetailRole).toString(); !detail.isEmpty())
                texts << detail;
        }
        return texts;
    }
    bool rowSelected(int row) const { return entryRows().index(row, 0).data(FileEntryModel::SelectedRole).toBool(); }

    // Finds by tooltip, as the buttons carry no other handle here. Callers dereference the result
    // directly, so a changed tooltip ends in a null pointer and not in a failed expectation.
    QToolButton* button(const QString& tooltip) const {
        for (auto* found : root_->findChildren<QToolButton*>())
            if (found->toolTip() == tooltip) return found;
        return nullptr;
    }

    // Saves the given widget, or the whole root when it is null. A failed ASSERT leaves only this
    // helper; the calling test is marked as failed but goes on.
    void saveScreenshot(const QString& name, QWidget* widget = nullptr) {
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(LUMARIS_SCREENSHOT_DIR)));
        // The directory macro is joined to the slash at compile time, so it must expand to a
        // string literal.
        const QString path = QStringLiteral(LUMARIS_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE((widget != nullptr ? widget : root_.get())->grab().save(path)) << path.toStdString();
    }

    // Declared before root_ so that it is destroyed after it: members go in reverse order, and the
    // window closes while its manager is still there.
    std::unique_ptr<testing::WindowManager> windowManager_;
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
    // One transfer for each kind of text. A progress of 0.999 has to read 99%, cut and not rounded
    // up to a finished-looking 100%, and a failed transfer shows its error message where a
    // completed one shows its status.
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
    // The listing's names are absent from this list because its rows are model data and not
    // widgets; rowTexts() checks them below. The "notes.txt" here is the upload's name. The speed
    // of 1536 bytes per second is rounded to "2 KB/s".
    EXPECT_EQ(textsOf(*root_), (QStringList{"File Manager", "/home/user", "movie.mp4", "99%\n2 KB/s", "notes.txt",
                                            "Completed", "big.iso", "File not found: /home/user/big.iso"}));
    EXPECT_TRUE(entryList().isVisibleTo(root_.get()));
    // Sizes keep one decimal, unlike the speed above: 1536 / 1024 = 1.5 KB. With 1023, one short
    // of a kilobyte, the text stays in bytes.
    EXPECT_EQ(rowTexts(), (QStringList{"Documents", "report.pdf", "1.5 KB", "notes.txt", "1023 B"}));
    EXPECT_EQ(entryRows().index(0, 0).data(FileEntryModel::GlyphRole).toString(), QStringLiteral("📁"));
    EXPECT_EQ(entryRows().index(1, 0).data(FileEntryModel::GlyphRole).toString(), QStringLiteral("📕"));
    EXPECT_FALSE(rowSelected(0));
    EXPECT_TRUE(rowSelected(1));
    EXPECT_TRUE(button(QStringLiteral("Download"))->isEnabled());
    EXPECT_TRUE(button(QStringLiteral("Parent folder"))->isEnabled());
    saveScreenshot(QStringLiteral("file_browser_listing"));

    // No path, no entries and no selection: the path line reads "This PC", the error stands beside
    // the empty-folder text, and both buttons are disabled.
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

// Entry i is named file-i.txt, so a test can tell which path to expect in a row: row 0 is
// file-0.txt and row 99,999 is file-99999.txt.
QList<FileEntry> manyEntries(int count) {
    QList<FileEntry> entries;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("file-%1.txt").arg(i);
        entries << FileEntry{.name = name, .path = QStringLiteral("/home/user/") + name, .size = 1000};
    }
    return entries;
}

TEST_F(FileBrowserScreenTest, RowsStayWhileATransferRuns) {
    FileBrowserScreenState state;
    state.files.currentPath = QStringLiteral("/home/user");
    state.files.currentDirectory = manyEntries(200);
    state.files.activeTransfers = {{.id = "1", .fileName = "big.bin", .progress = 0.1}};
    FileBrowserScreen& screen = show(state);
    ASSERT_EQ(root_->findChildren<TransferProgressRow*>().size(), 1);
    ASSERT_EQ(entryRows().rowCount(), 200);
    // A QPointer turns null when its widget is deleted. That tells a row that was updated in place
    // from one that was deleted and rebuilt, which the row count alone cannot do.
    const QPointer<TransferProgressRow> row = root_->findChildren<TransferProgressRow*>().front();
    // Attached after the first listing is in the model, so it counts only resets caused by the
    // later states.
    QSignalSpy resets(&entryRows(), &QAbstractItemModel::modelReset);

    state.files.activeTransfers[0].progress = 0.5;
    state.files.activeTransfers[0].bytesPerSecond = 2 * 1'048'576;
    // Progress and selection change in two separate states, since neither kind of change may
    // rebuild the rows.
    screen.showState(state);
    state.selected = {QStringLiteral("/home/user/file-0.txt")};
    screen.showState(state);
    // Waiting also delivers deferred deletions, so a row dropped with deleteLater() would be gone
    // before the pointer is checked.
    QTest::qWait(20);
    ASSERT_TRUE(row);
    EXPECT_EQ(root_->findChildren<TransferProgressRow*>().size(), 1);
    EXPECT_EQ(textsOf(*row), (QStringList{"big.bin", "50%\n2.0 MB/s"}));
    EXPECT_TRUE(rowSelected(0));
    EXPECT_FALSE(rowSelected(1));
    EXPECT_TRUE(button(QStringLiteral("Download"))->isEnabled());

    // The progress stays at 0.5, yet the text must become "Completed": the status decides. The new
    // id "2" adds a second row while the row of id "1" remains the same widget.
    state.files.activeTransfers[0].status = TransferStatus::Completed;
    state.files.activeTransfers << TransferInfo{.id = "2", .fileName = "next.bin", .progress = 0.25};
    screen.showState(state);
    QTest::qWait(20);
    ASSERT_TRUE(row);
    EXPECT_EQ(textsOf(*row), (QStringList{"big.bin", "Completed"}));
    EXPECT_EQ(root_->findChildren<TransferProgressRow*>().size(), 2);
    EXPECT_EQ(entryRows().rowCount(), 200);
    EXPECT_EQ(resets.size(), 0);
}

// A hundred thousand entries, the first of them while the rest are on their way: rows, not
// widgets, that the same listing's further entries extend and a click reaches.
TEST_F(FileBrowserScreenTest, AHundredThousandEntriesShowAsTheyComeWithoutAWidgetEach) {
    const QList<FileEntry> entries = manyEntries(100'000);
    FileBrowserScreenState state;
    state.files.currentPath = QStringLiteral("/home/user");
    state.files.isLoading = true;
    // The listing's number ties its parts together. The finished listing below carries 7 too,
    // which marks it as the continuation of these arriving entries.
    state.files.arrivingListing = 7;
    FileBrowserScreen& screen = show(state);
    // Counted before any entry is there, and compared again at 100,000 rows, where a widget per
    // entry would show up as a difference.
    const qsizetype widgets = root_->findChildren<QWidget*>().size();
    EXPECT_TRUE(root_->findChild<BusyIndicator*>()->isVisibleTo(root_.get()));
    QSignalSpy resets(&entryRows(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&entryRows(), &QAbstractItemModel::rowsInserted);

    state.files.arrivingDirectory = {entries.first(400)};
    // The path on show must be that of the arriving listing, although currentPath still names
    // /home/user.
    state.files.arrivingPath = QStringLiteral("/home/user/photos");
    screen.showState(state);
    QTest::qWait(20);
    EXPECT_TRUE(entryList().isVisibleTo(root_.get()));
    EXPECT_EQ(entryRows().rowCount(), 400);
    EXPECT_TRUE(textsOf(*root_).contains(QStringLiteral("/home/user/photos")));
    // 400 + 29,600 = 30,000 entries, all without leaving the loading state.
    state.files.arrivingDirectory << entries.sliced(400, 29'600);
    screen.showState(state);
    EXPECT_EQ(entryRows().rowCount(), 30'000);
    // The end of loading, in one state: the arriving part is emptied and the full list takes its
    // place under the same number. Its first 30,000 entries are the ones already on show, so
    // 70,000 remain to be added.
    state.files.isLoading = false;
    state.files.arrivingDirectory = {};
    state.files.currentDirectory = entries;
    state.files.currentListing = 7;
    screen.showState(state);
    QTest::qWait(20);
    EXPECT_EQ(entryRows().rowCount(), 100'000);
    // The rows grew three times, to 400, 30,000 and 100,000. One reset and two insertions mean
    // that the rows were not rebuilt for each part.
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(inserted.size(), 2);
    EXPECT_EQ(root_->findChildren<QWidget*>().size(), widgets);

    QSignalSpy opened(&screen, &FileBrowserScreen::entryOpened);
    QSignalSpy toggled(&screen, &FileBrowserScreen::entrySelectionToggled);
    // The last row has to be scrolled into view first, as a click at the position of a row outside
    // the viewport would not reach it.
    entryList().scrollToBottom();
    QTest::qWait(20);
    const QModelIndex last = entryRows().index(99'999, 0);
    const QPoint centre = entryList().visualRect(last).center();
    // Sent to the viewport, which receives an item view's mouse input and whose coordinates
    // visualRect() uses. The left button opens and the right one toggles; exactly one signal of
    // each shows that neither click does both.
    QTest::mouseClick(entryList().viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseClick(entryList().viewport(), Qt::RightButton, {}, centre);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.front().front().value<FileEntry>().path, QStringLiteral("/home/user/file-99999.txt"));
    ASSERT_EQ(toggled.size(), 1);
    EXPECT_EQ(toggled.front().front().value<FileEntry>().path, QStringLiteral("/home/user/file-99999.txt"));
    // No controller is connected here, so the test itself puts the toggled path into the state.
    state.selected = {QStringLiteral("/home/user/file-99999.txt")};
    screen.showState(state);
    EXPECT_TRUE(rowSelected(99'999));
    saveScreenshot(QStringLiteral("file_browser_large_listing"));

    // Another listing replaces the rows.
    state.files.currentDirectory = entries.first(3);
    // These three entries equal the first three on show, but 8 is not 7, so the model resets a
    // second time.
    state.files.currentListing = 8;
    screen.showState(state);
    EXPECT_EQ(entryRows().rowCount(), 3);
    EXPECT_EQ(resets.size(), 2);
}

// Thirty transfers, finished, failed and running, in a window that a window manager placed on an
// 800-pixel screen: the panel stays within about a third of the page and scrolls with the newest
// in sight, the window keeps its size and can still be made smaller, and the listing keeps room
// for five rows.
TEST_F(FileBrowserScreenTest, ManyTransfersNeitherGrowTheWindowNorCrowdOutTheListing) {
    if (!testing::WindowManager::available()) GTEST_SKIP() << "openbox, xdotool and xprop are needed";
    // Set before show(), which then takes its window manager branch.
    windowManager_ = std::make_unique<testing::WindowManager>();
    ASSERT_TRUE(windowManager_->running());
    FileBrowserScreenState state;
    state.files.currentPath = QStringLiteral("/home/user");
    state.files.currentDirectory = manyEntries(40);
    FileBrowserScreen& screen = show(state);
    root_->resize(1100, 740);
    // A window manager handles resize requests in its own time, so the size is waited for before
    // it serves as the reference.
    ASSERT_TRUE(testing::waitUntil([&] { return root_->size() == QSize(1100, 740); }));
    const QSize before = root_->size();

    // Taken in turn by i % 3, which gives ten transfers of each status; the last, i = 29, is a
    // failed one.
    const TransferStatus statuses[] = {TransferStatus::Completed, TransferStatus::InProgress, TransferStatus::Failed};
    int leastHeight = 0;
    for (int i = 0; i < 30; ++i) {
        state.files.activeTransfers << TransferInfo{.id = QString::number(i),
                                                    .fileName = QStringLiteral("video-%1.mp4").arg(i),
                                                    .status = statuses[i % 3],
                                                    .progress = 0.4,
                                                    .errorMessage = QStringLiteral("File not found")};
        screen.showState(state);
        QTest::qWait(10);
        // The smallest height with a single transfer, which thirty must not raise.
        if (i == 0) leastHeight = root_->minimumSizeHint().height();
    }
    QTest::qWait(200);

    EXPECT_EQ(root_->width(), before.width());
    EXPECT_EQ(root_->height(), before.height());
    EXPECT_EQ(root_->minimumSizeHint().height(), leastHeight) << "the window can be made as small as with one transfer";
    const auto* panel = root_->findChild<QAbstractScrollArea*>(QStringLiteral("transferPanel"));
    ASSERT_NE(panel, nullptr);
    // Between a quarter and a third of the screen, in whole pixels: for a height of 740 that is
    // 185 to 246.
    EXPECT_LE(panel->height(), screen.height() / 3);
    EXPECT_GE(panel->height(), screen.height() / 4);
    EXPECT_GE(entryList().viewport()->height(), 5 * entryList().sizeHintForRow(0));
    // Child widgets are found in the order in which they joined their parent, so the last one is
    // taken as the newest transfer.
    const QList<TransferProgressRow*> rows = root_->findChildren<TransferProgressRow*>();
    ASSERT_EQ(rows.size(), 30);
    // The row's rectangle in the viewport's coordinates. It must lie wholly inside; a row cut off
    // at the edge fails.
    const QRect newest(rows.back()->mapTo(panel->viewport(), QPoint(0, 0)), rows.back()->size());
    EXPECT_TRUE(panel->viewport()->rect().contains(newest)) << "the newest transfer is in sight";
    saveScreenshot(QStringLiteral("file_browser_many_transfers"));

    // In a smaller window the panel gives up its third before the listing's five rows.
    root_->resize(900, 480);
    ASSERT_TRUE(testing::waitUntil([&] { return root_->size() == QSize(900, 480); }));
    QTest::qWait(100);
    EXPECT_GE(entryList().viewport()->height(), 5 * entryList().sizeHintForRow(0));
    // The lower bound is now a single transfer row and no longer a quarter of the screen.
    EXPECT_GE(panel->height(), rows.front()->height());
}

// How an entry row reads on its picture, against the row's own background: its icon's body, as
// the contrast that half the pixels it covers reach, and its size line, as its strongest pixel.
struct EntryRowContrast {
    // Stays 0 when no pixel stands out from the background, which fails the caller's minimum
    // instead of passing unnoticed.
    double icon = 0;
    int iconPixels = 0;
    double sizeLine = 0;
};

// The offsets below are fixed to the layout of an entry row, so moving its icon or size line means
// changing them too. The row must be given in the picture's own pixels, which holds for a grab at
// a device pixel ratio of 1.
EntryRowContrast entryRowContrast(const QImage& picture, const QRect& row) {
    // Sampled 4 pixels in, left of the icon area that starts at 16, so a selected row is measured
    // against its selection colour.
    const QColor background = picture.pixelColor(row.left() + 4, row.center().y());
    EntryRowContrast measured;
    std::vector<double> icon;
    // An area of 25 by 24 pixels, 600 in all, around the row's middle.
    for (int y = row.center().y() - 12; y <= row.center().y() + 12; ++y) {
        for (int x = row.left() + 16; x < row.left() + 40; ++x) {
            const double contrast = testing::contrastRatio(picture.pixelColor(x, y), background);
            // Leaves out the background, whose contrast with itself is 1, and the faintest edge
            // pixels, which would pull the median down.
            if (contrast > 1.2) icon.push_back(contrast);
        }
    }
    if (!icon.empty()) {
        // Puts the median in its place without sorting the rest. With contrasts 1.5, 2, 3.2, 4 and
        // 6 the index is 5 / 2 = 2, so the result is 3.2, which three of the five reach.
        std::ranges::nth_element(icon, icon.begin() + icon.size() / 2);
        measured.icon = icon[icon.size() / 2];
    }
    measured.iconPixels = static_cast<int>(icon.size());
    // Only the lower half of the row is scanned, so that the name above does not count. The
    // maximum is used because thin strokes are mostly blended edge pixels, and a median would
    // judge those and not the text colour.
    for (int y = row.center().y() + 1; y < row.bottom() - 4; ++y) {
        for (int x = row.left() + 56; x < row.left() + 136; ++x)
            measured.sizeLine =
                std::max(measured.sizeLine, testing::contrastRatio(picture.pixelColor(x, y), background));
    }
    return measured;
}

// Icons at 3:1 and the size line at 4.5:1 against their rows, plain and selected, in both themes.
TEST_F(FileBrowserScreenTest, EntryIconsAndSizeLinesAreLegibleLightAndDark) {
    FileBrowserScreenState state;
    state.files.currentPath = QStringLiteral("/home/user");
    state.files.currentDirectory = {
        {.name = "Documents", .path = "/home/user/Documents", .isDirectory = true},
        {.name = "music", .path = "/home/user/music", .isDirectory = true},
        {.name = "notes.txt", .path = "/home/user/notes.txt", .size = 1023},
        {.name = "report.pdf", .path = "/home/user/report.pdf", .size = 1536},
        {.name = "song.mp3", .path = "/home/user/song.mp3", .size = 2'000'000},
    };
    // One folder and one file are selected while others of both kinds stay plain, so each theme is
    // measured on both backgrounds.
    state.selected = {QStringLiteral("/home/user/music"), QStringLiteral("/home/user/notes.txt")};
    for (const auto& [name, theme] : {std::pair{"file_browser_entries_light", AppTheme::light()},
                                      std::pair{"file_browser_entries_dark", AppTheme::dark()}}) {
        SCOPED_TRACE(name);
        show(state, theme);
        const QImage picture = root_->grab().toImage();
        for (int row = 0; row < entryRows().rowCount(); ++row) {
            const QModelIndex index = entryRows().index(row, 0);
            SCOPED_TRACE(index.data().toString().toStdString());
            // visualRect() is relative to the list's viewport, but the picture shows the whole
            // root, so the rectangle is moved by the viewport's position in it.
            const QRect rect =
                entryList().visualRect(index).translated(entryList().viewport()->mapTo(root_.get(), QPoint()));
            const EntryRowContrast measured = entryRowContrast(picture, rect);
            EXPECT_GE(measured.icon, 3.0);
            EXPECT_GE(measured.iconPixels, 100) << "the icon has a body, not only strokes";
            // A folder has no size line; its area would hold plain background with a contrast of
            // about 1.
            if (!index.data(FileEntryModel::DetailRole).toString().isEmpty()) {
                EXPECT_GE(measured.sizeLine, 4.5);
            }
        }
        saveScreenshot(QString::fromLatin1(name));
    }
}

TEST_F(FileBrowserScreenTest, LoadingShowsUntilTheHostsFirstListingArrives) {
    testing::FakeClock clock;
    FileTransferNotifier notifier(clock, [] { return QStringList(); });
    testing::MemoryPreferenceStore store;
    FileBrowserScreen& screen = show({});
    NotifierFileBrowserFiles files(notifier);
    // Declared after everything it refers to, so it is destroyed first. The screen belongs to
    // root_ and outlives all of these locals.
    FileBrowserController controller({files, store, screen, {}});
    QObject::connect(&controller, &FileBrowserController::stateChanged, &screen, &FileBrowserScreen::showState);

    // No file channel yet: the listing waits for one.
    auto starting = controller.start();
    QTest::qWait(20);
    // While the listing is pending the folder must not be called empty, since nothing is known
    // about it yet.
    EXPECT_FALSE(textsOf(*root_).contains(QStringLiteral("Folder is empty")));
    EXPECT_TRUE(root_->findChild<BusyIndicator*>()->isVisibleTo(root_.get()));

    bool started = false;
    // Awaits the start and raises a flag the loop below can poll. The task and the flag are
    // parameters and not captures: a coroutine keeps its parameters in its own frame, while the
    // captures would vanish with this temporary lambda.
    auto watching = [](QCoro::Task<> task, bool& done) -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
    }(std::move(starting), started);
    // Up to 400 steps of 100 ms, which is 40 seconds on the fake clock. The short real wait in
    // each step lets the event loop resume whatever the advanced clock has released.
    for (int step = 0; step < 400 && !started; ++step) {
        clock.advance(std::chrono::milliseconds(100));
        QTest::qWait(1);
    }
    ASSERT_TRUE(started);
    // Once the wait has ended without a channel, the error and the empty-folder text replace the
    // loading state.
    EXPECT_TRUE(textsOf(*root_).contains(
        QStringLiteral("Not connected to the host (file channel closed). Reconnect and try again.")));
    EXPECT_TRUE(textsOf(*root_).contains(QStringLiteral("Folder is empty")));
}

TEST_F(FileBrowserScreenTest, TheDownloadFolderChooserOpensInTheHomeFolder) {
    FileBrowserScreen& screen = show({});
    auto picking = screen.pickFolder();
    QFileDialog* dialog = nullptr;
    // The dialog is looked for repeatedly while the task is pending, and the predicate stores it
    // on the way.
    ASSERT_TRUE(testing::waitUntil([&] { return (dialog = screen.findChild<QFileDialog*>()) != nullptr; }));
    EXPECT_EQ(dialog->directory().absolutePath(), QDir(QDir::homePath()).absolutePath());
    dialog->reject();
    const auto picked = testing::waitWithin(std::move(picking));
    // Two levels: the outer value says that the task finished in time, the inner one that a
    // cancelled chooser yields no folder.
    ASSERT_TRUE(picked);
    EXPECT_FALSE(*picked);
}

// The upload chooser's details, in both themes: sizes, types and dates are shown whole.
TEST_F(FileBrowserScreenTest, TheFileChooserShowsSizesTypesAndDatesWhole) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QFile big(home.filePath(QStringLiteral("recording.bin")));
    // Sets the length to 20 MiB without writing the contents, which is enough to get a long size
    // text.
    ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(20 * 1024 * 1024));
    big.close();
    QFile notes(home.filePath(QStringLiteral("notes")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.close();
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Desktop")));
    const QByteArray ownHome = qgetenv("HOME");
    // Qt takes the home folder from HOME on Unix, so the chooser opens on the three entries made
    // above and not on whatever the machine's own home holds.
    qputenv("HOME", home.path().toUtf8());
    for (const auto& [name, theme] :
         {std::pair{"file_chooser_light", AppTheme::light()}, std::pair{"file_chooser_dark", AppTheme::dark()}}) {
        SCOPED_TRACE(name);
        FileBrowserScreen& screen = show({}, theme);
        auto picking = screen.pickFiles();
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(testing::waitUntil([&] { return (dialog = screen.findChild<QFileDialog*>()) != nullptr; }));
        // The object name of the details view inside Qt's own file dialog; a native dialog has no
        // such child.
        auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_NE(details, nullptr);
        // The dialog's file model fills in the background. The three entries are recording.bin,
        // notes and Desktop.
        ASSERT_TRUE(testing::waitUntil([&] { return details->model()->rowCount(details->rootIndex()) == 3; }));
        QTest::qWait(100);
        // Each text with the margins an item view keeps on both sides of it.
        const QHeaderView* header = details->header();
        const QAbstractItemModel& model = *details->model();
        for (int row = 0; row < model.rowCount(details->rootIndex()); ++row) {
            // Starts at 1 to leave out the name column; only sizes, types and dates have to fit. A
            // text 80 pixels wide needs a column of at least 86.
            for (int column = 1; column < header->count(); ++column) {
                const QString text = model.index(row, column, details->rootIndex()).data().toString();
                EXPECT_GE(header->sectionSize(column), details->fontMetrics().horizontalAdvance(text) + 6)
                    << text.toStdString();
            }
        }
        saveScreenshot(QString::fromLatin1(name), dialog);
        // The dialog is closed and its task awaited before the next round, because show() then
        // destroys the screen they belong to.
        dialog->reject();
        EXPECT_TRUE(testing::waitWithin(std::move(picking)));
    }
    qputenv("HOME", ownHome);
}

}  // namespace
}  // namespace lumaris::app
