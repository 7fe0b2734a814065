#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_descriptor.hpp"
#include "host/host_file_error.hpp"

namespace lumaris::app {

// A viewer's path made canonical and found inside the home directory.
struct HostFilePath {
    std::string path;
    // The names below the home directory; empty for the home directory itself.
    std::vector<std::string> components;
    // The path leads to one of the program's own directories: moving or replacing what is there
    // would move it.
    bool holdsProgramFiles = false;
};

// The directory part of a canonical path ("/" for "/name").
std::string hostFileParentPath(const std::string& path);

// An entry named in an open directory, for the *at() calls that act on it without following a
// link in its path.
struct HostFileEntryRef {
    FileDescriptor directory;
    std::string name;
};

// The part of the file system a viewer may reach: the host user's home directory. Every path is
// walked from the opened home directory one name at a time with O_NOFOLLOW, so a symbolic link
// anywhere in it is never followed and a path cannot leave the home directory. Without a home (an
// empty or relative one, or "/", which would confine nothing) every path is refused; so is every
// path of a home that turns out, its links followed, to be the root directory.
//
// The program's own configuration, data and cache directories (its preferences with the sign-in
// tokens and PINs, its logs, its upload journal) are out of reach however a path spells them:
// by name, and as the directories they are, held open from the start, so also under another name
// after an ancestor was renamed. Nothing in them is listed, read, written or changed, and neither
// they nor a directory that holds them may be deleted, renamed or replaced; a listing of their
// parent shows them as entries. Immutable, so any thread may use it.
class HostFileRoot {
public:
    explicit HostFileRoot(std::string home, const std::vector<std::string>& programDirectories = {});

    // Empty when there is no home.
    const std::string& home() const { return home_; }

    // Refuses a path that is not absolute or that, with "." and ".." applied, lies outside home.
    HostFileResult<HostFilePath> resolve(std::string_view path) const;
    // The directory at `path` (an O_PATH descriptor).
    HostFileResult<FileDescriptor> openDirectory(const HostFilePath& path) const;
    // The directory that holds `path`, and its name there; refused for the home directory itself.
    HostFileResult<HostFileEntryRef> openParent(const HostFilePath& path) const;
    // Creates the missing directories of `path`, parents first, and opens the last one.
    HostFileResult<FileDescriptor> makeDirectories(const HostFilePath& path) const;
    // Refuses when the entry is one of the program's directories or holds one, so that it may be
    // deleted, renamed, or replaced by a rename onto it.
    HostFileResult<void> checkMovable(const HostFileEntryRef& entry, const HostFilePath& path) const;

    struct ProgramDirectories;

private:
    HostFileResult<FileDescriptor> walk(const HostFilePath& path, std::size_t depth, bool create) const;

    std::string home_;
    std::vector<std::string> homeComponents_;
    std::shared_ptr<const ProgramDirectories> program_;
};

}  // namespace lumaris::app
