/*
 * Drives remote listings, a selection and one-at-a-time transfers as coroutines on the UI thread.
 * The navigation methods work out a path and hand it to loadDirectory, which clears the selection
 * and counts the listing as under way; a download first settles on a local folder. Changes go out
 * through publish as one whole state. The controller can be destroyed during an await, so a method
 * that uses members afterwards first checks a QPointer to it.
 */
#include "ui/file_browser_controller.hpp"

#include <QDir>

#include "ui/file_browser_rules.hpp"

namespace lumaris::app {

NotifierFileBrowserFiles::NotifierFileBrowserFiles(FileTransferNotifier& notifier, QObject* parent)
    : FileBrowserFiles(parent), notifier_(&notifier) {
    // Signal to signal, so the browser's side hears of changes without knowing the notifier; Qt
    // drops the connection when either object goes.
    connect(&notifier, &FileTransferNotifier::stateChanged, this, &FileBrowserFiles::stateChanged);
}

QCoro::Task<FileTransferResult<QList<FileEntry>>> NotifierFileBrowserFiles::listDirectory(QString path) {
    return notifier_->listDirectory(std::move(path));
}

QCoro::Task<FileTransferResult<void>> NotifierFileBrowserFiles::downloadFile(QString remotePath, QString folder) {
    return notifier_->downloadFile(std::move(remotePath), std::move(folder));
}

QCoro::Task<FileTransferResult<void>> NotifierFileBrowserFiles::uploadFile(QString localPath, QString remoteDirectory) {
    return notifier_->uploadFile(std::move(localPath), std::move(remoteDirectory));
}

FileBrowserController::FileBrowserController(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
    connect(&parts_.files, &FileBrowserFiles::stateChanged, this, &FileBrowserController::publish);
}

QCoro::Task<> FileBrowserController::start() {
    // Comes before the first listing, so that the channel is attached or on its way when the
    // listing is asked for. An unset function is skipped.
    if (parts_.attachFileChannel) parts_.attachFileChannel();
    // Named, never a temporary of the awaiting expression: g++ 12 destroys those twice.
    auto loading = loadDirectory(QString());
    co_await std::move(loading);
}

QCoro::Task<> FileBrowserController::loadDirectory(QString path) {
    // The selection belongs to the directory being left, so it is dropped at once, even when the
    // new listing later fails.
    selected_.clear();
    // A count, not a flag: with two listings under way, the first to finish leaves 1, and the
    // state still says `listing` until the second is done.
    ++listings_;
    publish();
    const QPointer<FileBrowserController> self(this);
    auto listing = parts_.files.listDirectory(path);
    const auto listed = co_await std::move(listing);
    if (!self) co_return;
    --listings_;
    publish();
    if (!listed) parts_.prompts.showError(QStringLiteral("Failed to load directory: ") + listed.error().text);
}

QCoro::Task<> FileBrowserController::refresh() {
    auto loading = loadDirectory(shownRemotePath(parts_.files.state()));
    co_await std::move(loading);
}

QCoro::Task<> FileBrowserController::navigateUp() {
    const auto parent = parentRemoteFileBrowserPath(shownRemotePath(parts_.files.state()));
    // At the root list or `/` there is no parent, and no listing starts.
    if (!parent) co_return;
    auto loading = loadDirectory(*parent);
    co_await std::move(loading);
}

QCoro::Task<> FileBrowserController::goToPath() {
    const QString current = shownRemotePath(parts_.files.state());
    // With no directory shown yet the question starts at a drive root; the hint takes its POSIX
    // form when the shown path begins with a slash.
    const QString initial = current.isEmpty() ? QStringLiteral("C:\\") : current;
    const QString hint = current.startsWith(u'/') ? QStringLiteral("/home/user") : QStringLiteral("C:\\ProgramData");
    const QPointer<FileBrowserController> self(this);
    auto asking = parts_.prompts.askRemotePath(initial, hint);
    const auto path = co_await std::move(asking);
    if (!self || !path) co_return;
    auto loading = loadDirectory(*path);
    co_await std::move(loading);
}

QCoro::Task<> FileBrowserController::openEntry(FileEntry entry) {
    if (!entry.isDirectory) {
        toggleSelection(entry);
        co_return;
    }
    auto loading = loadDirectory(entry.path);
    co_await std::move(loading);
}

void FileBrowserController::toggleSelection(const FileEntry& entry) {
    const auto same = [&](const FileEntry& selected) { return selected.path == entry.path; };
    // Entries are matched by path, so one from a newer listing still finds its earlier selection.
    // Nothing removed means it was not selected, and it joins at the end: with a and b selected,
    // toggling a twice leaves b, a.
    if (selected_.removeIf(same) == 0) selected_ << entry;
    publish();
}

QStringList FileBrowserController::selectedPaths() const {
    QStringList paths;
    paths.reserve(selected_.size());
    for (const FileEntry& entry : selected_) paths << entry.path;
    return paths;
}

// Only files are fetched: the host sends files, and a folder asked for as one fails as missing.
// That folders are left out is said at once and again at the end, which a quick run's notice
// would otherwise replace before it is read.
QCoro::Task<> FileBrowserController::downloadSelected() {
    if (selected_.isEmpty()) co_return;
    // Paths and names are copied out first, because the user can change selected_ while a download
    // is awaited.
    QStringList paths;
    QStringList folders;
    for (const FileEntry& entry : selected_) {
        if (entry.isDirectory) {
            folders << entry.name;
        } else {
            paths << entry.path;
        }
    }
    if (!folders.isEmpty()) parts_.prompts.showNotice(foldersNotDownloadedNotice(folders), kNoticeDuration);
    // With folders alone selected, the notice above is all that happens: no download folder is
    // asked for.
    if (paths.isEmpty()) {
        selected_.clear();
        publish();
        co_return;
    }
    const QPointer<FileBrowserController> self(this);
    auto resolving = resolveDownloadFolder();
    const auto folder = co_await std::move(resolving);
    // A cancelled folder choice keeps the selection, so the download can be started again.
    if (!self || !folder) co_return;
    int succeeded = 0;
    int failed = 0;
    for (const QString& path : paths) {
        auto downloading = parts_.files.downloadFile(path, *folder);
        const auto downloaded = co_await std::move(downloading);
        if (!self) co_return;
        if (downloaded) {
            ++succeeded;
            continue;
        }
        // A failure is shown and counted, and the run goes on with the next file.
        ++failed;
        parts_.prompts.showError(QStringLiteral("Download failed: ") + downloaded.error().text);
    }
    parts_.prompts.showNotice(downloadedFilesNotice(succeeded, failed, folders), kNoticeDuration);
    // Failed files are deselected too, as is anything selected while the run was going.
    selected_.clear();
    publish();
}

QCoro::Task<> FileBrowserController::uploadFiles() {
    // Taken before the picker opens, so that all chosen files go to the directory shown then, even
    // if the user navigates meanwhile.
    const QString target = shownRemotePath(parts_.files.state());
    const QPointer<FileBrowserController> self(this);
    auto picking = parts_.prompts.pickFiles();
    const QStringList chosen = co_await std::move(picking);
    if (!self || chosen.isEmpty()) co_return;
    for (const QString& path : chosen) {
        auto uploading = parts_.files.uploadFile(path, target);
        const auto uploaded = co_await std::move(uploading);
        if (!self) co_return;
        if (!uploaded) {
            // `/home/a/b.txt` gives `b.txt`; without a slash lastIndexOf is -1 and the whole path
            // is used.
            const QString name = path.mid(path.lastIndexOf(u'/') + 1);
            parts_.prompts.showError(QStringLiteral("Upload failed: ") + name + QStringLiteral(": ") +
                                     uploaded.error().text);
        }
    }
    // Lists the target again even after failures, which also brings the browser back to it if the
    // user had moved on.
    auto loading = loadDirectory(target);
    co_await std::move(loading);
}

QCoro::Task<> FileBrowserController::changeDownloadFolder() {
    const QPointer<FileBrowserController> self(this);
    auto picking = pickDownloadFolder();
    const auto folder = co_await std::move(picking);
    if (self && folder) parts_.prompts.showNotice(QStringLiteral("Download folder: ") + *folder, kNoticeDuration);
}

QCoro::Task<std::optional<QString>> FileBrowserController::resolveDownloadFolder() {
    const auto saved = parts_.store.value(kDownloadFolderKey);
    const QString folder = saved ? saved->toString() : QString();
    if (!folder.isEmpty() && QDir(folder).exists()) co_return folder;
    // A saved folder that no longer exists is forgotten before the user is asked for another.
    if (saved) parts_.store.remove(kDownloadFolderKey);
    auto picking = pickDownloadFolder();
    co_return co_await std::move(picking);
}

QCoro::Task<std::optional<QString>> FileBrowserController::pickDownloadFolder() {
    const QPointer<FileBrowserController> self(this);
    auto picking = parts_.prompts.pickFolder();
    const auto folder = co_await std::move(picking);
    if (!self) co_return std::nullopt;
    // A cancelled choice writes nothing, so changeDownloadFolder leaves the earlier folder in
    // place.
    if (folder) parts_.store.setValue(kDownloadFolderKey, *folder);
    co_return folder;
}

}  // namespace lumaris::app
