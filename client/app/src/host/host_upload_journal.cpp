/*
 * Keeps a list of unfinished temporary uploads on disk and deletes what an earlier run left. add()
 * and remove() change a set on the calling thread, and write() hands a copy of the whole list to
 * worker_, whose tasks alone touch the folder and the file. removeLeftovers() has to come before
 * the first add(): its task deletes the files the journal lists and then empties it, so it would
 * treat a running upload as a leftover.
 */
#include "host/host_upload_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>

#include "core/file_descriptor.hpp"
#include "core/own_files.hpp"
#include "host/host_file_protocol.hpp"

namespace lumaris::app {

// The journal's folder, a folder of the program's own: opened at its first use and held, on the
// worker alone.
struct HostUploadJournal::Folder {
    QString trusted;
    QString path;
    QString name;
    FileDescriptor opened;

    // -1 while it cannot be opened.
    int descriptor() {
        // A failed open leaves opened invalid, so the next call tries again.
        if (!opened.valid()) {
            if (auto folder = openOwnDirectory(trusted, path)) opened = std::move(*folder);
        }
        return opened.get();
    }
};

namespace {

constexpr std::string_view kTemporaryPrefix = ".lumaris_upload_";
constexpr std::string_view kTemporarySuffix = ".part";

void replaceJournal(HostUploadJournal::Folder& folder, const std::string& contents) {
    const int directory = folder.descriptor();
    if (directory >= 0) replaceOwnFile(directory, folder.name, QByteArray::fromStdString(contents));
}

std::vector<std::string> journalPaths(HostUploadJournal::Folder& folder) {
    const int directory = folder.descriptor();
    if (directory < 0) return {};
    const auto read = readOwnFile(directory, folder.name, HostUploadJournal::kReadLimit);
    if (!read || !*read) return {};
    const std::string contents = (*read)->toStdString();
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < contents.size()) {
        // An entry without its closing NUL runs to the end: find() gives npos, which min() cuts to
        // the size. Empty entries are skipped.
        const std::size_t end = std::min(contents.find('\0', start), contents.size());
        if (end > start) paths.emplace_back(contents, start, end - start);
        start = end + 1;
    }
    return paths;
}

// Removes the temporary upload file at `path` when the journal could have listed it: a regular
// file whose canonical path lies inside the root, reached from there without following a link.
bool removeTemporaryUpload(const HostFileRoot& root, const std::string& path) {
    if (!isTemporaryUploadPath(path)) return false;
    const auto resolved = root.resolve(path);
    if (!resolved || resolved->path != path) return false;
    const auto entry = root.openParent(*resolved);
    if (!entry) return false;
    struct stat status {};
    // Looks and deletes by name relative to the opened parent, so a directory swapped higher up in
    // the path cannot redirect the unlink.
    return ::fstatat(entry->directory.get(), entry->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode) && ::unlinkat(entry->directory.get(), entry->name.c_str(), 0) == 0;
}

}  // namespace

bool isTemporaryUploadPath(const std::string& path) {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
    // For ".lumaris_upload_x1.part" the length is 23 - 16 - 5 = 2, which leaves "x1". The prefix
    // ends in '_' and the suffix has none, so the two cannot overlap and the length cannot wrap.
    const std::string_view id =
        name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
    return isSafeTransferId(id);
}

HostUploadJournal::HostUploadJournal(const std::string& path, const std::string& trusted) {
    // folder_ stays null, which makes removeLeftovers() and write() return at once.
    if (path.empty()) return;
    const QFileInfo file(QString::fromStdString(path));
    folder_ = std::make_shared<Folder>(
        Folder{.trusted = QString::fromStdString(trusted), .path = file.path(), .name = file.fileName()});
}

HostUploadJournal::~HostUploadJournal() = default;

void HostUploadJournal::removeLeftovers(HostFileRoot root,
                                        std::function<void(std::vector<std::string> removed)> removed) {
    if (!folder_) return;
    auto gone = std::make_shared<std::vector<std::string>>();
    worker_.run(
        [folder = folder_, root = std::move(root), gone] {
            for (const std::string& leftover : journalPaths(*folder)) {
                if (removeTemporaryUpload(root, leftover)) gone->push_back(leftover);
            }
            replaceJournal(*folder, {});
        },
        [gone, removed = std::move(removed)] {
            if (removed) removed(std::move(*gone));
        });
}

void HostUploadJournal::add(const std::string& temporaryPath) {
    // A path already listed causes no write.
    if (receiving_.insert(temporaryPath).second) write();
}

void HostUploadJournal::remove(const std::string& temporaryPath) {
    if (receiving_.erase(temporaryPath) > 0) write();
}

void HostUploadJournal::write() {
    if (!folder_) return;
    std::string contents;
    for (const std::string& path : receiving_) contents += path + '\0';
    // The task owns its copy of the list and shares the folder, so it never reads receiving_ from
    // the worker.
    worker_.run([folder = folder_, contents = std::move(contents)] { replaceJournal(*folder, contents); });
}

}  // namespace lumaris::app
