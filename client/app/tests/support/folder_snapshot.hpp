#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>

namespace lumaris::app::testing {

// A directory as it stands: its mode, and each entry below it with its mode and its contents (a
// link's target). Two snapshots are equal only when nothing there was added, removed or changed.
struct FolderSnapshot {
    struct Entry {
        mode_t mode = 0;
        std::string contents;
        bool operator==(const Entry&) const = default;
    };
    mode_t mode = 0;
    // By path below the directory.
    std::map<std::string, Entry> entries;

    bool operator==(const FolderSnapshot&) const = default;
};

FolderSnapshot snapshotOf(const std::string& directory);

std::ostream& operator<<(std::ostream& out, const FolderSnapshot& snapshot);

}  // namespace lumaris::app::testing
