/*
 * Turns a viewer's path into an open directory below the host user's home and keeps the program's
 * own directories out of reach. The constructor fixes the home and opens the program's
 * directories; resolve() then judges a path as text alone, and its result goes to openDirectory(),
 * openParent() or makeDirectories(), which share walk(). Both stages are needed: text shows
 * nothing of links or renamed directories, so walk() compares device and inode numbers of what it
 * really opened. checkMovable() is the further test to make before an entry is deleted, renamed or
 * replaced.
 */
#include "host/host_file_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/own_files.hpp"
#include "host/host_file_protocol.hpp"

namespace lumaris::app {

using HostFileIdentity = std::pair<dev_t, ino_t>;

// `names` also keeps directories that could not be opened, so its positions do not match those of
// `opened` and `identities`, which are filled together.
struct HostFileRoot::ProgramDirectories {
    // Each directory's names from "/", with "." and ".." applied.
    std::vector<std::vector<std::string>> names;
    // Those that were there at the start, held open, and what they are.
    std::vector<FileDescriptor> opened;
    // These stay meaningful because the open descriptors keep the inodes in use, so their numbers
    // cannot pass to other directories.
    std::vector<HostFileIdentity> identities;
};

namespace {

// Far deeper than any directory tree the program's directories lie in.
constexpr int kMaxAncestors = 4096;

// The names of an absolute path with "." and ".." applied; ".." at the top stays at "/".
std::vector<std::string> lexicalComponents(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // Runs once more when `start` equals the size, which yields an empty last name that is
    // skipped. "/a/../b/" gives "", "a", "..", "b" and "", and leaves just "b".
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

std::optional<HostFileIdentity> identityOf(int directory) {
    struct stat status {};
    if (::fstat(directory, &status) != 0) return std::nullopt;
    return HostFileIdentity{status.st_dev, status.st_ino};
}

// Whether `target` is `directory` or a directory above it, whatever either is called now.
bool isSelfOrAncestor(HostFileIdentity target, int directory) {
    // Opens "." to get a descriptor of its own, so that climbing can replace `current` without
    // closing the caller's.
    FileDescriptor current(::openat(directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; current.valid() && depth < kMaxAncestors; ++depth) {
        const auto identity = identityOf(current.get());
        if (!identity) return false;
        if (*identity == target) return true;
        FileDescriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        // At the root directory ".." leads back to itself, so an unchanged identity ends the
        // climb.
        if (!parent.valid() || identityOf(parent.get()) == identity) return false;
        current = std::move(parent);
    }
    return false;
}

}  // namespace

std::string hostFileParentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

HostFileRoot::HostFileRoot(std::string home, const std::vector<std::string>& programDirectories) {
    auto program = std::make_shared<ProgramDirectories>();
    for (const std::string& directory : programDirectories) {
        if (!localHostIsAbsolutePath(directory)) continue;
        // Stored before the directory is opened, so one that does not exist yet is still refused
        // by name once it is created.
        program->names.push_back(lexicalComponents(directory));
        FileDescriptor opened(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (const auto identity = opened.valid() ? identityOf(opened.get()) : std::nullopt) {
            program->identities.push_back(*identity);
            program->opened.push_back(std::move(opened));
        }
    }
    // Copies of the root share this object, and with it the open descriptors, which close when the
    // last copy goes.
    program_ = std::move(program);
    if (!localHostIsAbsolutePath(home)) return;
    homeComponents_ = lexicalComponents(home);
    // The home "/" has no names and leaves `home_` empty, just as a relative home does; resolve()
    // answers both with NoHome.
    if (!homeComponents_.empty()) home_ = joinedPath(homeComponents_);
}

HostFileResult<HostFilePath> HostFileRoot::resolve(std::string_view path) const {
    if (home_.empty()) return std::unexpected(hostPathError(HostFileErrorCode::NoHome, path));
    if (!localHostIsAbsolutePath(path)) return std::unexpected(hostPathError(HostFileErrorCode::NotAbsolute, path));
    std::vector<std::string> names = lexicalComponents(path);
    // Compares whole names, not characters: the home /home/u admits /home/u/x but not /home/u2.
    // The size test comes first so that the comparison stays inside `names`.
    if (names.size() < homeComponents_.size() ||
        !std::equal(homeComponents_.begin(), homeComponents_.end(), names.begin())) {
        return std::unexpected(hostPathError(HostFileErrorCode::OutsideHome, path));
    }
    bool holdsProgramFiles = false;
    for (const auto& program : program_->names) {
        // Compares as many names as both paths have. With the program directory
        // /home/u/.config/app, the path /home/u/.config/app/log matches in all 4 and is refused;
        // /home/u/.config matches in its 3 and is only marked as holding it; /home/u/docs differs
        // in the third and is passed over.
        const std::size_t shared = std::min(names.size(), program.size());
        if (!std::equal(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(shared), names.begin()))
            continue;
        if (names.size() >= program.size())
            return std::unexpected(hostPathError(HostFileErrorCode::ProgramFiles, path));
        // The loop goes on, since the path may still lie in another program directory and be
        // refused.
        holdsProgramFiles = true;
    }
    std::string canonical = joinedPath(names);
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(homeComponents_.size()));
    return HostFilePath{std::move(canonical), std::move(names), holdsProgramFiles};
}

HostFileResult<FileDescriptor> HostFileRoot::walk(const HostFilePath& path, std::size_t depth, bool create) const {
    const auto isProgramDirectory = [this](int directory) {
        const auto identity = program_->identities.empty() ? std::nullopt : identityOf(directory);
        return identity && std::ranges::find(program_->identities, *identity) != program_->identities.end();
    };
    // Links in the home's own path are followed here, which is why the opened directory is tested
    // against "/" next. The names below it go through openSubdirectory().
    FileDescriptor directory(::open(home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return std::unexpected(systemFileError("Cannot open directory", home_, errno));
    if (confinesNothing(directory.get())) return std::unexpected(hostPathError(HostFileErrorCode::NoHome, path.path));
    // Goes round depth + 1 times so that the last directory reached is tested too: depth 2 tests
    // the home and two directories below it. The break keeps the index within `components`.
    for (std::size_t i = 0; i <= depth; ++i) {
        if (isProgramDirectory(directory.get())) {
            return std::unexpected(hostPathError(HostFileErrorCode::ProgramFiles, path.path));
        }
        if (i == depth) break;
        const char* name = path.components[i].c_str();
        // EEXIST is no failure: the directory may have been there or have just been made by
        // another process. The identity test above comes first, so nothing is created inside a
        // program directory.
        if (create && ::mkdirat(directory.get(), name, 0777) != 0 && errno != EEXIST) {
            return std::unexpected(systemFileError("Creation failed", path.path, errno));
        }
        auto next = openSubdirectory(directory.get(), name, O_PATH);
        if (!next) return std::unexpected(systemFileError("Cannot open directory", path.path, next.error()));
        directory = std::move(*next);
    }
    return directory;
}

HostFileResult<FileDescriptor> HostFileRoot::openDirectory(const HostFilePath& path) const {
    return walk(path, path.components.size(), false);
}

HostFileResult<HostFileEntryRef> HostFileRoot::openParent(const HostFilePath& path) const {
    // Without this test the depth below would wrap around from zero, and there would be no last
    // name to take.
    if (path.components.empty()) return std::unexpected(hostPathError(HostFileErrorCode::HomeItself, path.path));
    // Stops one name short: the entry itself is not opened, so it may be missing, a link or a
    // plain file.
    auto directory = walk(path, path.components.size() - 1, false);
    if (!directory) return std::unexpected(std::move(directory.error()));
    return HostFileEntryRef{std::move(*directory), path.components.back()};
}

HostFileResult<FileDescriptor> HostFileRoot::makeDirectories(const HostFilePath& path) const {
    return walk(path, path.components.size(), true);
}

HostFileResult<void> HostFileRoot::checkMovable(const HostFileEntryRef& entry, const HostFilePath& path) const {
    if (path.holdsProgramFiles) return std::unexpected(hostPathError(HostFileErrorCode::HoldsProgramFiles, path.path));
    struct stat status {};
    // An entry that is not a directory cannot hold one. A link is judged as the link it is,
    // because moving it leaves its target in place.
    if (program_->opened.empty() ||
        ::fstatat(entry.directory.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode)) {
        return {};
    }
    const HostFileIdentity target{status.st_dev, status.st_ino};
    if (std::ranges::find(program_->identities, target) != program_->identities.end()) {
        return std::unexpected(hostPathError(HostFileErrorCode::ProgramFiles, path.path));
    }
    // Climbs from each program directory instead of searching below the target, so the cost
    // depends on depth and not on the size of the tree. It also finds a holder that was renamed
    // since the start, which the names in resolve() would miss.
    for (const FileDescriptor& directory : program_->opened) {
        if (isSelfOrAncestor(target, directory.get())) {
            return std::unexpected(hostPathError(HostFileErrorCode::HoldsProgramFiles, path.path));
        }
    }
    return {};
}

}  // namespace lumaris::app
