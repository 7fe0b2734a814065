#pragma once

#include <string_view>

#include "host/host_file_error.hpp"
#include "host/host_file_root.hpp"

namespace lumaris::app {

// The viewer's changes to the host's files, confined to the root and never through a symbolic
// link; the home directory itself, the program's own directories and the directories that hold
// them are neither deleted, renamed nor replaced.

// What a delete did with the entry at its path.
enum class HostDeletion {
    Deleted,
    // Nothing was there, or a directory on its way is missing.
    Missing,
    // A FIFO, a socket or a device: left alone.
    NeitherFileNorFolder,
};

// Creates the directory with every missing parent.
HostFileResult<void> createHostDirectory(const HostFileRoot& root, std::string_view path);
// Deletes a file, a link (as a link) or a directory, with its contents when `recursive`. An entry
// that is not there, or that is neither a directory, a file nor a link, is left alone without an
// error, and the answer says so.
HostFileResult<HostDeletion> deleteHostEntry(const HostFileRoot& root, std::string_view path, bool recursive);
// Renames any entry, a link as a link; replaces what is at `newPath` as rename(2) does. A missing
// `oldPath` fails: nothing was renamed.
HostFileResult<void> renameHostEntry(const HostFileRoot& root, std::string_view oldPath, std::string_view newPath);

}  // namespace lumaris::app
