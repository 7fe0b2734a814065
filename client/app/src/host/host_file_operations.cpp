/*
 * Creates, deletes and renames entries below the host's root for paths given as text. A path is
 * resolved first, then its parent directory is opened, and the system calls work on that
 * descriptor and the last name, so a link at the end of the path is handled as a link. Deleting
 * and renaming also ask HostFileRoot whether the entry may be moved before they change anything.
 */
#include "host/host_file_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace lumaris::app {

namespace {

struct DirectoryStreamCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Removable covers regular files and symbolic links; devices, pipes and sockets fall under Other.
enum class EntryKind { Missing, Directory, Removable, Other };

HostFileResult<EntryKind> entryKind(const HostFileEntryRef& entry, const std::string& path) {
    struct stat status {};
    if (::fstatat(entry.directory.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryKind::Missing;
        return std::unexpected(systemFileError("Cannot read the entry's status", path, errno));
    }
    if (S_ISDIR(status.st_mode)) return EntryKind::Directory;
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) return EntryKind::Removable;
    return EntryKind::Other;
}

struct LocatedHostEntry {
    HostFilePath path;
    // Nothing when a directory on its way is missing.
    std::optional<HostFileEntryRef> entry;
};

// Only ENOENT from the walk becomes an empty `entry`, which lets callers treat a missing parent
// like a missing entry. Other failures, such as a file where a directory is needed, stay errors.
HostFileResult<LocatedHostEntry> locate(const HostFileRoot& root, std::string_view path) {
    auto resolved = root.resolve(path);
    if (!resolved) return std::unexpected(resolved.error());
    auto entry = root.openParent(*resolved);
    if (!entry) {
        if (entry.error().osError == ENOENT) return LocatedHostEntry{std::move(*resolved), std::nullopt};
        return std::unexpected(entry.error());
    }
    return LocatedHostEntry{std::move(*resolved), std::move(*entry)};
}

// Removes the directory `name` of `parent` and everything below it; links inside are removed as
// links, and the walk never leaves the tree through one.
HostFileResult<void> removeTree(int parent, const std::string& name, const std::string& path) {
    // O_NOFOLLOW makes the open fail if the name has become a link since its status was read. Each
    // level of the recursion keeps one descriptor open while its children are removed.
    FileDescriptor opened(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) return std::unexpected(systemFileError("Cannot open directory", path, errno));
    std::unique_ptr<DIR, DirectoryStreamCloser> directory(::fdopendir(opened.get()));
    if (!directory) return std::unexpected(systemFileError("Cannot open directory", path, errno));
    // The stream owns the descriptor now and closes it on every return below.
    opened.release();
    const int fd = ::dirfd(directory.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(systemFileError("Directory listing failed", path, errno));
            break;
        }
        const std::string child(entry->d_name);
        if (child == "." || child == "..") continue;
        const std::string childPath = path + "/" + child;
        struct stat status {};
        if (::fstatat(fd, child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished between readdir and this call is already gone, which is what
            // the deletion wants.
            if (errno == ENOENT) continue;
            return std::unexpected(systemFileError("Cannot read the entry's status", childPath, errno));
        }
        if (S_ISDIR(status.st_mode)) {
            // The first failure ends the whole walk and comes back with the child's path; whatever
            // was removed before it stays removed.
            if (auto removed = removeTree(fd, child, childPath); !removed) return removed;
        } else if (::unlinkat(fd, child.c_str(), 0) != 0) {
            return std::unexpected(systemFileError("Deletion failed", childPath, errno));
        }
    }
    // Closes the stream, after which `fd` is no longer valid. The directory itself is removed
    // through `parent`, and only now, since AT_REMOVEDIR needs it to be empty.
    directory.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        return std::unexpected(systemFileError("Deletion failed", path, errno));
    }
    return {};
}

}  // namespace

HostFileResult<void> createHostDirectory(const HostFileRoot& root, std::string_view path) {
    const auto resolved = root.resolve(path);
    if (!resolved) return std::unexpected(resolved.error());
    const auto created = root.makeDirectories(*resolved);
    if (!created) return std::unexpected(created.error());
    return {};
}

HostFileResult<HostDeletion> deleteHostEntry(const HostFileRoot& root, std::string_view path, bool recursive) {
    const auto located = locate(root, path);
    if (!located) return std::unexpected(located.error());
    if (!located->entry) return HostDeletion::Missing;
    const HostFileEntryRef& entry = *located->entry;
    // Error texts name the path as the caller gave it, not the resolved one.
    const std::string text(path);
    const auto kind = entryKind(entry, text);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == EntryKind::Missing) return HostDeletion::Missing;
    if (*kind == EntryKind::Other) return HostDeletion::NeitherFileNorFolder;
    // Has to come before the first unlink, as a refusal must leave the tree untouched.
    if (auto movable = root.checkMovable(entry, located->path); !movable) return std::unexpected(movable.error());
    const int directory = entry.directory.get();
    if (*kind == EntryKind::Directory && recursive) {
        if (auto removed = removeTree(directory, entry.name, text); !removed) return std::unexpected(removed.error());
        return HostDeletion::Deleted;
    }
    // unlinkat removes a directory only with AT_REMOVEDIR. Without `recursive`, a folder that
    // still holds entries therefore fails here and keeps its content.
    if (::unlinkat(directory, entry.name.c_str(), *kind == EntryKind::Directory ? AT_REMOVEDIR : 0) != 0) {
        return std::unexpected(systemFileError("Deletion failed", text, errno));
    }
    return HostDeletion::Deleted;
}

HostFileResult<void> renameHostEntry(const HostFileRoot& root, std::string_view oldPath, std::string_view newPath) {
    const auto from = locate(root, oldPath);
    if (!from) return std::unexpected(from.error());
    // A missing parent and a missing entry both give Missing, so one check below covers them, and
    // `from->entry` may be dereferenced only after it.
    const auto kind = from->entry ? entryKind(*from->entry, std::string(oldPath)) : EntryKind::Missing;
    if (!kind) return std::unexpected(kind.error());
    // No system call need have failed here, so ENOENT is given directly instead of errno.
    if (*kind == EntryKind::Missing) return std::unexpected(systemFileError("Rename failed", oldPath, ENOENT));
    const HostFileEntryRef& source = *from->entry;
    if (auto movable = root.checkMovable(source, from->path); !movable) return movable;
    const auto target = root.resolve(newPath);
    if (!target) return std::unexpected(target.error());
    // Unlike the source, a missing parent of the target is an error: rename does not create
    // directories.
    const auto to = root.openParent(*target);
    if (!to) return std::unexpected(to.error());
    // renameat replaces an existing entry at the new name, so the target needs the same permission
    // as the source.
    if (auto replaceable = root.checkMovable(*to, *target); !replaceable) return replaceable;
    // Both names are taken relative to opened directories. A target on another file system makes
    // the call fail with EXDEV, as nothing is copied here.
    if (::renameat(source.directory.get(), source.name.c_str(), to->directory.get(), to->name.c_str()) != 0) {
        return std::unexpected(systemFileError("Rename failed", oldPath, errno));
    }
    return {};
}

}  // namespace lumaris::app
