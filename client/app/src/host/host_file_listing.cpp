/*
 * Lists one directory below the host's root: it opens the directory through HostFileRoot, reads
 * each entry's status without following links, and sorts the result for display. Any failure to
 * open or read the directory fails the whole listing, while a single entry without a status is
 * skipped.
 */
#include "host/host_file_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QString>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "host/host_file_protocol.hpp"

namespace lumaris::app {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// The root already ends in a slash; without its own case, "etc" in it would become "//etc".
std::string entryPath(const std::string& directory, const char* name) {
    return directory == "/" ? "/" + std::string(name) : directory + "/" + name;
}

}  // namespace

bool isMissingDirectory(const HostFileError& error) {
    return error.osError == ENOENT || error.osError == ENOTDIR;
}

HostFileResult<std::vector<HostFileEntry>> listHostDirectory(const HostFileRoot& root, const HostFilePath& path) {
    const auto located = root.openDirectory(path);
    if (!located) return std::unexpected(located.error());
    // Opens the same directory once more for reading. The stream below takes this descriptor over,
    // while the one from openDirectory stays with `located`.
    FileDescriptor readable(::openat(located->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid()) return std::unexpected(systemFileError("Directory listing failed", path.path, errno));
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(readable.get()));
    if (!directory) return std::unexpected(systemFileError("Directory listing failed", path.path, errno));
    // From here on closedir closes the descriptor, so the wrapper has to let go of it or it would
    // be closed twice.
    readable.release();

    std::vector<HostFileEntry> entries;
    for (;;) {
        // A null from readdir means either the end or a failure, and only errno tells them apart.
        // It is cleared in each round because a failed fstatat may have set it.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(systemFileError("Directory listing failed", path.path, errno));
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(::dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.push_back({std::string(name), entryPath(path.path, entry->d_name), S_ISDIR(status.st_mode),
                           static_cast<std::int64_t>(status.st_size), fileModifiedTime(status.st_mtim)});
    }

    std::vector<std::pair<QString, HostFileEntry>> keyed;
    keyed.reserve(entries.size());
    // The key is computed before emplace_back moves the entry, since std::move alone leaves the
    // name in place.
    for (auto& entry : entries) keyed.emplace_back(QString::fromStdString(entry.name).toLower(), std::move(entry));
    // Names that differ only in case, such as "A" and "a", have equal keys and stay in the order
    // readdir gave them.
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
        if (a.second.isDirectory != b.second.isDirectory) return a.second.isDirectory;
        return a.first < b.first;
    });
    entries.clear();
    for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
    return entries;
}

}  // namespace lumaris::app
