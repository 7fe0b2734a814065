#include "host/host_upload_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/host_file_protocol.hpp"

namespace lumaris::app {
namespace {

constexpr std::string_view kTemporaryPrefix = ".lumaris_upload_";
constexpr std::string_view kTemporarySuffix = ".part";

// Replaces the journal in one rename, so that a crash leaves the old list or the new one. The new
// list is a file of its own, never one a link planted at its name points to.
void replaceJournal(const std::string& path, const std::string& contents) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t at = 0;
    while (at < contents.size()) {
        const ssize_t wrote = ::write(fd, contents.data() + at, contents.size() - at);
        if (wrote <= 0) break;
        at += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
    if (at == contents.size()) ::rename(fresh.c_str(), path.c_str());
}

std::vector<std::string> journalPaths(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string contents;
    contents.resize(HostUploadJournal::kReadLimit);
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    contents.resize(static_cast<std::size_t>(file.gcount()));
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < contents.size()) {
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
    return ::fstatat(entry->directory.get(), entry->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode) && ::unlinkat(entry->directory.get(), entry->name.c_str(), 0) == 0;
}

}  // namespace

bool isTemporaryUploadPath(const std::string& path) {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
    const std::string_view id =
        name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
    return isSafeTransferId(id);
}

HostUploadJournal::HostUploadJournal(std::string path) : path_(std::move(path)) {}

void HostUploadJournal::removeLeftovers(HostFileRoot root,
                                        std::function<void(std::vector<std::string> removed)> removed) {
    if (path_.empty()) return;
    auto gone = std::make_shared<std::vector<std::string>>();
    worker_.run(
        [path = path_, root = std::move(root), gone] {
            for (const std::string& leftover : journalPaths(path)) {
                if (removeTemporaryUpload(root, leftover)) gone->push_back(leftover);
            }
            replaceJournal(path, {});
        },
        [gone, removed = std::move(removed)] {
            if (removed) removed(std::move(*gone));
        });
}

void HostUploadJournal::add(const std::string& temporaryPath) {
    if (receiving_.insert(temporaryPath).second) write();
}

void HostUploadJournal::remove(const std::string& temporaryPath) {
    if (receiving_.erase(temporaryPath) > 0) write();
}

void HostUploadJournal::write() {
    if (path_.empty()) return;
    std::string contents;
    for (const std::string& path : receiving_) contents += path + '\0';
    worker_.run([path = path_, contents = std::move(contents)] { replaceJournal(path, contents); });
}

}  // namespace lumaris::app
