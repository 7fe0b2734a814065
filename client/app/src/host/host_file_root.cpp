#include "host/host_file_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "host/host_file_protocol.hpp"

namespace lumaris::app {

namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of an absolute path with "." and ".." applied; ".." at the top stays at "/".
std::vector<std::string> lexicalComponents(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.emplace_back(name);
        }
        start = end + 1;
    }
    return names;
}

std::string joinedPath(const std::vector<std::string>& names) {
    std::string path;
    for (const auto& name : names) path += "/" + name;
    return path.empty() ? "/" : path;
}

// Whether the opened home is the root directory, or cannot be told apart from it: a home may be a
// link, and one that leads to "/" would confine nothing.
bool confinesNothing(int directory) {
    struct stat opened {};
    struct stat root {};
    return ::fstat(directory, &opened) != 0 || ::stat("/", &root) != 0 ||
           (opened.st_dev == root.st_dev && opened.st_ino == root.st_ino);
}

}  // namespace

std::string hostFileParentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

HostFileRoot::HostFileRoot(std::string home) {
    if (!localHostIsAbsolutePath(home)) return;
    homeComponents_ = lexicalComponents(home);
    if (!homeComponents_.empty()) home_ = joinedPath(homeComponents_);
}

HostFileResult<HostFilePath> HostFileRoot::resolve(std::string_view path) const {
    if (home_.empty()) return std::unexpected(hostPathError(HostFileErrorCode::NoHome, path));
    if (!localHostIsAbsolutePath(path)) return std::unexpected(hostPathError(HostFileErrorCode::NotAbsolute, path));
    std::vector<std::string> names = lexicalComponents(path);
    if (names.size() < homeComponents_.size() ||
        !std::equal(homeComponents_.begin(), homeComponents_.end(), names.begin())) {
        return std::unexpected(hostPathError(HostFileErrorCode::OutsideHome, path));
    }
    std::string canonical = joinedPath(names);
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(homeComponents_.size()));
    return HostFilePath{std::move(canonical), std::move(names)};
}

HostFileResult<FileDescriptor> HostFileRoot::walk(const HostFilePath& path, std::size_t depth, bool create) const {
    FileDescriptor directory(::open(home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return std::unexpected(systemFileError("Cannot open directory", home_, errno));
    if (confinesNothing(directory.get())) return std::unexpected(hostPathError(HostFileErrorCode::NoHome, path.path));
    for (std::size_t i = 0; i < depth; ++i) {
        const std::string& name = path.components[i];
        if (create && ::mkdirat(directory.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            return std::unexpected(systemFileError("Creation failed", path.path, errno));
        }
        FileDescriptor next(::openat(directory.get(), name.c_str(), kDirectoryFlags));
        if (!next.valid()) return std::unexpected(systemFileError("Cannot open directory", path.path, errno));
        directory = std::move(next);
    }
    return directory;
}

HostFileResult<FileDescriptor> HostFileRoot::openDirectory(const HostFilePath& path) const {
    return walk(path, path.components.size(), false);
}

HostFileResult<HostFileEntryRef> HostFileRoot::openParent(const HostFilePath& path) const {
    if (path.components.empty()) return std::unexpected(hostPathError(HostFileErrorCode::HomeItself, path.path));
    auto directory = walk(path, path.components.size() - 1, false);
    if (!directory) return std::unexpected(std::move(directory.error()));
    return HostFileEntryRef{std::move(*directory), path.components.back()};
}

HostFileResult<FileDescriptor> HostFileRoot::makeDirectories(const HostFilePath& path) const {
    return walk(path, path.components.size(), true);
}

}  // namespace lumaris::app
