/*
 * Walks a directory tree and records it in a map from relative path to mode and contents, for
 * comparison by value. The stream operator prints such a record with sizes in place of contents,
 * to keep it short.
 */
#include "folder_snapshot.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace lumaris::app::testing {

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    // lstat describes a link itself, not its target. The mode includes the file type bits, so a
    // file replaced by a directory shows up too; a path that cannot be examined gives 0.
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

}  // namespace

FolderSnapshot snapshotOf(const std::string& directory) {
    FolderSnapshot snapshot{.mode = modeOf(directory), .entries = {}};
    std::error_code error;
    // A directory that does not exist gives no entries and mode 0, without an exception.
    for (auto it = fs::recursive_directory_iterator(directory, error); !error && it != fs::end(it);
         it.increment(error)) {
        FolderSnapshot::Entry entry{.mode = modeOf(it->path()), .contents = {}};
        // Links are tested first because is_regular_file() follows them: a link to a file would
        // otherwise be recorded with that file's contents.
        if (it->is_symlink()) {
            entry.contents = fs::read_symlink(it->path(), error).string();
        } else if (it->is_regular_file()) {
            std::ifstream file(it->path(), std::ios::binary);
            entry.contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        snapshot.entries.emplace(fs::relative(it->path(), directory).string(), std::move(entry));
    }
    return snapshot;
}

std::ostream& operator<<(std::ostream& out, const FolderSnapshot& snapshot) {
    out << "mode " << std::oct << snapshot.mode << std::dec;
    for (const auto& [path, entry] : snapshot.entries) {
        out << ", " << path << " (mode " << std::oct << entry.mode << std::dec << ", " << entry.contents.size()
            << " bytes)";
    }
    return out;
}

}  // namespace lumaris::app::testing
