/*
 * Finds the host user's home and derives from it the folders that the file service works in.
 * hostUserHome() tries HOME first and passwordDatabaseHome() second; hostUserFileLocations() takes
 * a home and returns empty locations without one.
 */
#include "host/host_user_files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace lumaris::app {

std::optional<std::string> passwordDatabaseHome() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit; the buffer doubles, say from 16384 to 32768, until it
    // has reached 1 MiB.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> hostUserHome() {
    const char* variable = std::getenv("HOME");
    const std::filesystem::path home = variable != nullptr ? variable : "";
    std::error_code error;
    // equivalent() compares the directories themselves, so a link to "/" is caught as well; an
    // error here also leads to the password database.
    if (home.is_absolute() && std::filesystem::is_directory(home, error) &&
        !std::filesystem::equivalent(home, home.root_path(), error) && !error) {
        return home.string();
    }
    return passwordDatabaseHome();
}

HostFileLocations hostUserFileLocations(const std::optional<std::string>& home, const std::string& sessionDesktop) {
    HostFileLocations locations;
    const HostFileRoot root(home.value_or(std::string()));
    if (root.home().empty()) return locations;
    locations.home = root.home();
    const auto desktop = root.resolve(sessionDesktop);
    locations.desktop = desktop && !desktop->components.empty() ? desktop->path : locations.home + "/Desktop";
    return locations;
}

}  // namespace lumaris::app
