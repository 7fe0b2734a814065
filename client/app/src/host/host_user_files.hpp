#pragma once

#include <optional>
#include <string>

#include "host/host_file_state.hpp"

namespace lumaris::app {

// The host user's home directory as the password database names it: HOME may be unset, empty or
// point anywhere. Nothing when the user has no entry or no home there.
std::optional<std::string> passwordDatabaseHome();

// The host user's home directory: HOME when it names an existing directory other than the root
// (also through a link), else the password database's. A HOME that is unset, empty or "/" would
// open the whole file system to the viewer.
std::optional<std::string> hostUserHome();

// Where the host user's files are: `home` (none when there
// is none, so that the file service refuses every path), and the session's desktop when it lies
// inside that home, else "Desktop" there.
HostFileLocations hostUserFileLocations(const std::optional<std::string>& home, const std::string& sessionDesktop);

}  // namespace lumaris::app
