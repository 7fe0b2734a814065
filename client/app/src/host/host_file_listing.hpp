#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_file_error.hpp"
#include "host/host_file_root.hpp"

namespace lumaris::app {

struct HostFileEntry {
    std::string name;
    std::string path;
    bool isDirectory = false;
    std::int64_t size = 0;
    std::string modifiedTime;
};

// The entries of the directory at `path`, directories first, each group by lower-cased name. A
// symbolic link is listed as itself, never followed; an entry whose status cannot be read is left
// out. Fails with the errno of the walk when there is no directory at `path`.
HostFileResult<std::vector<HostFileEntry>> listHostDirectory(const HostFileRoot& root, const HostFilePath& path);

// Whether a failed listing means that no directory is there.
bool isMissingDirectory(const HostFileError& error);

}  // namespace lumaris::app
