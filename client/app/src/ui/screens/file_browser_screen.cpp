/*
 * Shows one remote folder with its path, error line, transfers and entries, and forwards what the
 * user does as signals. showState is the single way in for new state; it fills the bars first and
 * then bounds the transfer panel, whose limit depends on them, before it chooses what the listing
 * area shows. The same bounds and the shortened path are worked out again on each resize. The
 * pickers and the path prompt are coroutines over dialogs, and give an empty answer when the user
 * cancels or the dialog is destroyed meanwhile.
 */
#include "ui/screens/file_browser_screen.hpp"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/file_browser_rules.hpp"
#include "ui/file_entry_model.hpp"
#include "ui/widgets/app_bar.hpp"
#include "ui/widgets/busy_indicator.hpp"
#include "ui/widgets/dialogs.hpp"
#include "ui/widgets/file_dialog_columns.hpp"
#include "ui/widgets/file_entry_list.hpp"
#include "ui/widgets/glyph_icon.hpp"
#include "ui/widgets/remote_path_dialog.hpp"
#include "ui/widgets/snack_bar.hpp"
#include "ui/widgets/transfer_panel.hpp"

namespace lumaris::app {
namespace {

const QString kFileManagerTitle = QStringLiteral("File Manager");
// Stands in for an empty remote path, which would otherwise leave the path button blank.
const QString kThisPcLabel = QStringLiteral("This PC");

// The values are the page indexes in listing_; the constructor inserts the pages in the same
// order.
enum class ListingPage { Loading, Empty, Entries };

QWidget* centredPage(QWidget* content) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(content, 0, Qt::AlignCenter);
    return page;
}

// Opens in the user's home folder, wherever the program was started.
QCoro::Task<QStringList> runFileDialog(QFileDialog* dialog) {
    const QPointer<QFileDialog> alive(dialog);
    // Qt's own dialog is made of child widgets whose columns can be adjusted, which a native one
    // does not offer; the option has to be set before the dialog is shown.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setDirectory(QDir::homePath());
    fitFileDialogColumns(*dialog);
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto running = runDialog(dialog);
    const int result = co_await std::move(running);
    // An empty list stands for both a cancelled dialog and one destroyed while it was awaited; the
    // pointer is tested before the dialog is read.
    if (!alive || result != QDialog::Accepted) co_return QStringList();
    co_return alive->selectedFiles();
}

}  // namespace

FileBrowserScreen::FileBrowserScreen(QWidget* parent)
    : QWidget(parent),
      pathBar_(new QFrame),
      download_(new IconButton(QStringLiteral("⬇"), QStringLiteral("Download"))),
      parent_(new IconButton(QStringLiteral("⬑"), QStringLiteral("Parent folder"))),
      path_(new QPushButton),
      errorRow_(new QWidget),
      errorText_(new QLabel),
      transfers_(new TransferPanel),
      listing_(new QStackedWidget),
      entries_(new FileEntryModel(this)),
      entryList_(new FileEntryList) {
    auto* bar = new AppBar(kFileManagerTitle);
    connect(bar->addBackButton(), &QToolButton::clicked, this, &FileBrowserScreen::backRequested);
    // Adds a button to the bar and ties its click to one of the screen's own signals, so the
    // buttons are added in the order of the calls below.
    const auto action = [&](IconButton* button, void (FileBrowserScreen::*intent)()) {
        bar->addAction(button);
        connect(button, &QToolButton::clicked, this, intent);
    };
    action(new IconButton(QStringLiteral("⬆"), QStringLiteral("Upload")), &FileBrowserScreen::uploadRequested);
    action(download_, &FileBrowserScreen::downloadRequested);
    action(new IconButton(QStringLiteral("📂"), QStringLiteral("Change download folder")),
           &FileBrowserScreen::changeDownloadFolderRequested);
    action(new IconButton(QStringLiteral("↻"), QStringLiteral("Refresh")), &FileBrowserScreen::refreshRequested);

    pathBar_->setObjectName(QStringLiteral("pathBar"));
    auto* pathRow = new QHBoxLayout(pathBar_);
    pathRow->setContentsMargins(16, 8, 16, 8);
    pathRow->addWidget(parent_);
    connect(parent_, &QToolButton::clicked, this, &FileBrowserScreen::navigateUpRequested);
    path_->setObjectName(QStringLiteral("pathButton"));
    // The button's text must not set its width: with its size hint ignored, a long path cannot
    // widen the page, and showPath cuts the text to the width the layout gives.
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    pathRow->addWidget(path_, 1);
    connect(path_, &QPushButton::clicked, this, &FileBrowserScreen::goToPathRequested);

    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(8, 8, 8, 8);
    errorLayout->addWidget(new GlyphLabel(QStringLiteral("⚠"), QColor(198, 40, 40), 20));
    errorText_->setObjectName(QStringLiteral("errorText"));
    errorText_->setWordWrap(true);
    errorLayout->addWidget(errorText_, 1);

    connect(transfers_, &TransferPanel::cancelRequested, this, &FileBrowserScreen::cancelTransferRequested);

    auto* empty = new QLabel(QStringLiteral("Folder is empty"));
    empty->setObjectName(QStringLiteral("muted"));
    entryList_->setModel(entries_);
    // The list reports rows, while the signals carry entries; the row is looked up in the model at
    // the moment of the tap, so it refers to what is shown then.
    connect(entryList_, &FileEntryList::tapped, this, [this](int row) { Q_EMIT entryOpened(entries_->entry(row)); });
    connect(entryList_, &FileEntryList::longPressed, this,
            [this](int row) { Q_EMIT entrySelectionToggled(entries_->entry(row)); });
    listing_->insertWidget(static_cast<int>(ListingPage::Loading), centredPage(new BusyIndicator(36)));
    listing_->insertWidget(static_cast<int>(ListingPage::Empty), centredPage(empty));
    listing_->insertWidget(static_cast<int>(ListingPage::Entries), entryList_);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(bar);
    page->addWidget(pathBar_);
    page->addWidget(errorRow_);
    page->addWidget(transfers_);
    page->addWidget(listing_, 1);
    // Puts the widgets in the state of an empty screen, so that nothing is left unset before the
    // first real state comes.
    showState({});
}

void FileBrowserScreen::showState(const FileBrowserScreenState& state) {
    const FileTransferState& files = state.files;
    // Download works on the selection, so it is disabled while nothing is selected.
    download_->setEnabled(!state.selected.isEmpty());
    const QString& path = shownRemotePath(files);
    parent_->setEnabled(canNavigateUpRemotePath(path));
    shownPath_ = path.isEmpty() ? kThisPcLabel : path;
    showPath();
    errorRow_->setVisible(files.error.has_value());
    errorText_->setText(files.error.value_or(QString()));
    transfers_->showTransfers(files.activeTransfers);
    transfers_->setVisible(!files.activeTransfers.isEmpty());
    // Comes after the error row has its text and visibility, because both count towards the height
    // the panel must leave free.
    boundTransferPanel();
    showEntries(state);
}

void FileBrowserScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    showPath();
    boundTransferPanel();
}

// The transfer panel takes at most about a third of the page, and never the room that the listing
// needs for five rows; past that it scrolls. The page's size never follows the panel.
void FileBrowserScreen::boundTransferPanel() {
    constexpr int kListingRows = 5;
    // The bars above keep their heights whatever the page's; the error row's follows its text.
    int above = pathBar_->geometry().bottom() + 1;
    // Above the row, bottom() + 1 is the first free pixel, since QRect's bottom is top + height -
    // 1: a bar at 56 of height 44 gives 100. isVisibleTo asks whether the row would show with the
    // page, so the answer is right before the page itself is visible.
    if (errorRow_->isVisibleTo(this)) {
        // The height is computed for the page's width rather than read from the row, whose
        // geometry may still be that of the previous text. heightForWidth is not positive when the
        // layout has no such relation, and then the size hint serves.
        const int wrapped = errorRow_->heightForWidth(width());
        above += wrapped > 0 ? wrapped : errorRow_->sizeHint().height();
    }
    const int listingRoom = kListingRows * entryList_->rowHeight() + 2 * entryList_->frameWidth();
    // With 100 above and 202 for the listing, a page of 900 gives min(300, 598) = 300, one of 360
    // gives min(120, 58) = 58, and one of 250 would give -52, which becomes 0.
    transfers_->setMaximumHeight(std::max(0, std::min(height() / 3, height() - above - listingRoom)));
}

// One line, cut with an ellipsis to the width the bar leaves it.
void FileBrowserScreen::showPath() {
    // A button 300 wide gets text cut to 292; below 88 the limit stays at 80, so a button not yet
    // laid out still gets some text. The tooltip keeps the whole path.
    path_->setText(path_->fontMetrics().elidedText(shownPath_, Qt::ElideRight, std::max(path_->width() - 8, 80)));
    path_->setToolTip(shownPath_);
}

// While a listing is on its way its entries show as they come, once the first have come; the rows
// shown stay as more of the same listing come, and a new selection marks them in place.
void FileBrowserScreen::showEntries(const FileBrowserScreenState& state) {
    const FileTransferState& files = state.files;
    const bool arriving = !files.arrivingDirectory.isEmpty();
    // Entries that have begun to arrive take precedence over the loading flags, so the spinner
    // shows only until the first of them.
    if (!arriving && (files.isLoading || state.listing)) {
        listing_->setCurrentIndex(static_cast<int>(ListingPage::Loading));
        return;
    }
    if (!arriving && files.currentDirectory.isEmpty()) {
        listing_->setCurrentIndex(static_cast<int>(ListingPage::Empty));
        return;
    }
    if (arriving) {
        entries_->show(files.arrivingDirectory, files.arrivingListing);
    } else {
        entries_->show({files.currentDirectory}, files.currentListing);
    }
    // Applied after the rows are in the model, since it marks rows among those just shown.
    entries_->setSelection(state.selected);
    listing_->setCurrentIndex(static_cast<int>(ListingPage::Entries));
}

// The dialog picks a single folder, so the first path is the answer; an empty list becomes no
// value.
QCoro::Task<std::optional<QString>> FileBrowserScreen::pickFolder() {
    auto* dialog = new QFileDialog(this, QStringLiteral("Choose download folder"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    auto running = runFileDialog(dialog);
    const QStringList chosen = co_await std::move(running);
    if (chosen.isEmpty()) co_return std::nullopt;
    co_return chosen.front();
}

// Not a coroutine itself: it sets the dialog up and hands on the task of runFileDialog, whose
// empty list means nothing to upload.
QCoro::Task<QStringList> FileBrowserScreen::pickFiles() {
    auto* dialog = new QFileDialog(this, QStringLiteral("Upload"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    return runFileDialog(dialog);
}

// The strings are taken by value, as a coroutine may outlive its caller's arguments. No value
// means cancelled or destroyed; an accepted path is passed on as path() gives it.
QCoro::Task<std::optional<QString>> FileBrowserScreen::askRemotePath(QString initial, QString hint) {
    auto* dialog = new RemotePathDialog(initial, hint, this);
    const QPointer<RemotePathDialog> alive(dialog);
    auto running = runDialog(dialog);
    const int result = co_await std::move(running);
    if (!alive || result != QDialog::Accepted) co_return std::nullopt;
    co_return alive->path();
}

void FileBrowserScreen::showError(const QString& message) {
    SnackBar::showError(*this, message);
}

void FileBrowserScreen::showNotice(const QString& message, std::chrono::milliseconds duration) {
    SnackBar::showNotice(*this, message, duration);
}

}  // namespace lumaris::app
