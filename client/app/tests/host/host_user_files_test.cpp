#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "host/host_user_files.hpp"

// Where the host user's files are: never "/" for a missing HOME.
namespace lumaris::app {
namespace {

TEST(HostUserFilesTest, WithoutAUsableHomeTheServiceGetsNone) {
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("/"),
          std::optional<std::string>("//"), std::optional<std::string>("home/bob")}) {
        EXPECT_EQ(hostUserFileLocations(home, "/home/bob/Desktop").home, "") << home.value_or("none");
    }
}

TEST(HostUserFilesTest, TheDesktopLiesInsideTheHome) {
    struct Case {
        std::string home;
        std::string sessionDesktop;
        std::string desktop;
    };
    const std::vector<Case> cases = {
        {"/home/bob", "/home/bob/Schreibtisch", "/home/bob/Schreibtisch"},
        {"/home/bob/", "/home/bob/./Desktop", "/home/bob/Desktop"},
        {"/home/bob", "/Desktop", "/home/bob/Desktop"},
        {"/home/bob", "/home/bob", "/home/bob/Desktop"},
        {"/home/bob", "", "/home/bob/Desktop"},
    };
    for (const auto& [home, sessionDesktop, desktop] : cases) {
        const HostFileLocations locations = hostUserFileLocations(home, sessionDesktop);
        EXPECT_EQ(locations.home, "/home/bob");
        EXPECT_EQ(locations.desktop, desktop) << sessionDesktop;
    }
}

TEST(HostUserFilesTest, TheHomeComesFromThePasswordDatabaseWhateverHomeSays) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::optional<std::string> saved =
        std::getenv("HOME") ? std::optional(std::string(std::getenv("HOME"))) : std::nullopt;
    ::unsetenv("HOME");
    EXPECT_EQ(passwordDatabaseHome(), std::string(entry->pw_dir));
    ::setenv("HOME", "/tmp", 1);
    EXPECT_EQ(passwordDatabaseHome(), std::string(entry->pw_dir));
    if (saved) {
        ::setenv("HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace lumaris::app
