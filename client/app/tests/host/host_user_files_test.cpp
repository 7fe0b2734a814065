/*
 * Checks how a HOME value and the session's desktop path become the locations the host uses, and
 * where the home is taken from when HOME is no good. The first two tests pass both values in as
 * arguments, while the last two change HOME in the process itself through scoped variables.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <filesystem>

#include "host/host_user_files.hpp"
#include "scoped_variable.hpp"

// Where the host user's files are: never "/" for a missing HOME.
namespace lumaris::app {
namespace {

TEST(HostUserFilesTest, WithoutAUsableHomeTheServiceGetsNone) {
    // Missing, empty, the root in two spellings, and a relative path: each gives an empty home,
    // even with a plausible desktop beside it.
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
    // The second row shows a trailing slash and a dot segment being cleaned away. In the last
    // three the session's desktop is outside home, home itself or empty, and Desktop under home
    // takes its place.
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
    const platform::testing::ScopedVariable unset("HOME", nullptr);
    EXPECT_EQ(passwordDatabaseHome(), std::string(entry->pw_dir));
    const platform::testing::ScopedVariable elsewhere("HOME", "/tmp");
    EXPECT_EQ(passwordDatabaseHome(), std::string(entry->pw_dir));
}

TEST(HostUserFilesTest, AHomeThatLeadsToTheRootIsNotTheHome) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const std::string link = base.path().toStdString() + "/rootlink";
    // The link's own text does not look like the root, so it has to be resolved before it can be
    // turned down.
    std::filesystem::create_directory_symlink("/", link);
    const platform::testing::ScopedVariable home("HOME", link.c_str());
    EXPECT_EQ(hostUserHome(), passwordDatabaseHome());
    // An ordinary directory in HOME is taken as it is, even where the password database names
    // another.
    const platform::testing::ScopedVariable real("HOME", base.path().toStdString().c_str());
    EXPECT_EQ(hostUserHome(), base.path().toStdString());
}

}  // namespace
}  // namespace lumaris::app
