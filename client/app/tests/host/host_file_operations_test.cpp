/*
 * Each test builds a HostFileRoot on a temporary home and passes it to the file operations, then
 * looks at the disk with std::filesystem to see what really changed. Confinement has two stages:
 * resolve() judges the path as text, and the operations refuse links when they walk to the entry.
 * The checks on the outside directory therefore matter as much as the returned results, since a
 * refused call must also leave that tree untouched.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_file_download.hpp"
#include "host/host_file_listing.hpp"
#include "host/host_file_operations.hpp"
#include "host/host_file_root.hpp"

// Confinement of the viewer's paths, and the changes it may make, on a real directory tree: a
// home directory with a sibling directory outside it that links inside home point to.
namespace lumaris::app {
namespace {

namespace fs = std::filesystem;

class HostFileOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base_.isValid());
        home_ = base_.path().toStdString() + "/home";
        outside_ = base_.path().toStdString() + "/outside";
        fs::create_directories(home_ + "/docs/deep");
        fs::create_directories(outside_);
        write(outside_ + "/secret", "secret");
        write(home_ + "/docs/note.txt", "note");
        // Two kinds of link out of home: one to a directory, which could lead a walk outside, and
        // one to a file, which can be removed as an entry of its own.
        fs::create_directory_symlink(outside_, home_ + "/escape");
        fs::create_symlink(outside_ + "/secret", home_ + "/secret-link");
    }

    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // Removes the whole tree when the fixture is destroyed, so each test starts from a new one.
    QTemporaryDir base_;
    std::string home_;
    std::string outside_;
};

TEST_F(HostFileOperationsTest, PathsAreMadeCanonicalAndKeptInsideHome) {
    // The trailing slash must not become part of home(), or the comparison with resolved paths
    // would be off by one character.
    const HostFileRoot root(home_ + "/");
    EXPECT_EQ(root.home(), home_);
    struct Case {
        std::string path;
        std::string canonical;  // empty when refused
        // Most refusals are for leaving home, so only the relative and empty paths name another
        // code.
        HostFileErrorCode refusal = HostFileErrorCode::OutsideHome;
    };
    // The text is normalised before it is compared with home: "docs/../docs" stays inside, while
    // "docs/../../outside" climbs past home. The "x/file" case begins with the same characters as
    // home but names a sibling, so a bare prefix comparison would wrongly accept it.
    const std::vector<Case> cases = {
        {home_, home_},
        {home_ + "//docs/./deep/", home_ + "/docs/deep"},
        {home_ + "/docs/../docs/note.txt", home_ + "/docs/note.txt"},
        {home_ + "/../outside/secret", ""},
        {home_ + "/docs/../../outside", ""},
        {home_ + "x/file", ""},
        {"/etc/passwd", ""},
        {"/", ""},
        {"docs/note.txt", "", HostFileErrorCode::NotAbsolute},
        {"", "", HostFileErrorCode::NotAbsolute},
    };
    for (const auto& [path, canonical, refusal] : cases) {
        const auto resolved = root.resolve(path);
        if (canonical.empty()) {
            ASSERT_FALSE(resolved) << path;
            EXPECT_EQ(resolved.error().code, refusal) << path;
            EXPECT_EQ(resolved.error().message().find("FileSystemException: "), 0u) << path;
        } else {
            ASSERT_TRUE(resolved) << path << ": " << resolved.error().message();
            EXPECT_EQ(resolved->path, canonical);
        }
    }
}

TEST_F(HostFileOperationsTest, LinksOnTheWayAreNeverFollowed) {
    const HostFileRoot root(home_);
    const auto throughLink = root.resolve(home_ + "/escape");
    // resolve() accepts the link because its path lies inside home as text; it is the opening that
    // refuses.
    ASSERT_TRUE(throughLink);
    EXPECT_FALSE(root.openDirectory(*throughLink));

    EXPECT_FALSE(createHostDirectory(root, home_ + "/escape/planted"));
    EXPECT_FALSE(fs::exists(outside_ + "/planted"));
    EXPECT_FALSE(deleteHostEntry(root, home_ + "/escape/secret", false));
    // Here the link is on the way to the source while the target is a valid place in home, so a
    // rename that followed it would move the secret in.
    EXPECT_FALSE(renameHostEntry(root, home_ + "/escape/secret", home_ + "/stolen"));
    EXPECT_TRUE(fs::exists(outside_ + "/secret"));
    EXPECT_FALSE(fs::exists(home_ + "/stolen"));
}

TEST_F(HostFileOperationsTest, DeletingRemovesLinksAsLinksAndNeverTheHomeItself) {
    const HostFileRoot root(home_);
    EXPECT_EQ(deleteHostEntry(root, home_ + "/secret-link", false), HostDeletion::Deleted);
    // symlink_status() asks about the link itself; exists() on the plain path would follow it and
    // answer for the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/secret-link")));
    EXPECT_TRUE(fs::exists(outside_ + "/secret"));

    // Puts a link to the outside directory deep in the tree that is about to be deleted, so a
    // recursive deletion that followed links would take the secret with it.
    fs::create_directory_symlink(outside_, home_ + "/docs/deep/out");
    EXPECT_EQ(deleteHostEntry(root, home_ + "/docs", true), HostDeletion::Deleted);
    EXPECT_FALSE(fs::exists(home_ + "/docs"));
    EXPECT_TRUE(fs::exists(outside_ + "/secret"));

    // "/." normalises to home itself, which is refused even with the recursive flag.
    const auto refused = deleteHostEntry(root, home_ + "/.", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, HostFileErrorCode::HomeItself);
    EXPECT_TRUE(fs::exists(home_ + "/escape"));
    EXPECT_FALSE(deleteHostEntry(root, outside_, true));
    EXPECT_TRUE(fs::exists(outside_));

    // Nothing there is not a failure; a directory with contents needs the recursive flag.
    EXPECT_EQ(deleteHostEntry(root, home_ + "/missing/file", false), HostDeletion::Missing);
    fs::create_directories(home_ + "/full/sub");
    EXPECT_FALSE(deleteHostEntry(root, home_ + "/full", false));
    EXPECT_TRUE(fs::exists(home_ + "/full/sub"));
}

TEST_F(HostFileOperationsTest, CreatesParentsAndRenamesInsideHome) {
    const HostFileRoot root(home_);
    ASSERT_TRUE(createHostDirectory(root, home_ + "/a/b/c"));
    EXPECT_TRUE(fs::is_directory(home_ + "/a/b/c"));
    // Creating a directory that already exists counts as success, so a repeated request does no
    // harm.
    ASSERT_TRUE(createHostDirectory(root, home_ + "/a/b/c"));
    // note.txt is a regular file and cannot become a parent directory.
    EXPECT_FALSE(createHostDirectory(root, home_ + "/docs/note.txt/sub"));

    ASSERT_TRUE(renameHostEntry(root, home_ + "/docs/note.txt", home_ + "/a/moved.txt"));
    EXPECT_TRUE(fs::exists(home_ + "/a/moved.txt"));
    // Takes moved.txt along, which is why the next rename looks for it below "renamed".
    ASSERT_TRUE(renameHostEntry(root, home_ + "/a", home_ + "/renamed"));
    EXPECT_TRUE(fs::is_directory(home_ + "/renamed/b/c"));
    EXPECT_FALSE(renameHostEntry(root, home_ + "/renamed/moved.txt", outside_ + "/moved.txt"));
    EXPECT_FALSE(fs::exists(outside_ + "/moved.txt"));
    EXPECT_FALSE(renameHostEntry(root, home_, home_ + "/elsewhere"));
    // A rename that could not happen is a failure, not a success.
    const auto missing = renameHostEntry(root, home_ + "/missing", home_ + "/elsewhere");
    ASSERT_FALSE(missing);
    // The operating system's error is kept in the result, so a caller can tell a missing source
    // from a refused path.
    EXPECT_EQ(missing.error().osError, ENOENT);
    EXPECT_FALSE(renameHostEntry(root, home_ + "/no/such/dir", home_ + "/elsewhere"));
    EXPECT_FALSE(fs::exists(home_ + "/elsewhere"));
}

// A home is opened following its links; one that leads to "/" would open the whole file system.
TEST_F(HostFileOperationsTest, AHomeThatLeadsToTheRootServesNothing) {
    const std::string home = base_.path().toStdString() + "/rootlink";
    fs::create_directory_symlink("/", home);
    const HostFileRoot root(home);
    // Takes the result as auto because the operations return different types. A failed ASSERT
    // leaves only this lambda, so the remaining operations are still tried.
    const auto refused = [&](const auto& result, const std::string& what) {
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().code, HostFileErrorCode::NoHome) << what;
    };
    // outside_ is itself an absolute path, so home + outside_ leads through the link to the real
    // outside directory. Without the refusal, these calls would reach existing files.
    for (const std::string& directory : {home, home + "/etc", home + outside_}) {
        refused(listHostDirectory(root, *root.resolve(directory)), "listing " + directory);
    }
    refused(openHostDownloadFile(root, *root.resolve(home + outside_ + "/secret")), "download");
    refused(createHostDirectory(root, home + outside_ + "/planted"), "create");
    refused(renameHostEntry(root, home + outside_ + "/secret", home + outside_ + "/moved"), "rename");
    refused(deleteHostEntry(root, home + outside_ + "/secret", false), "delete");
    EXPECT_TRUE(fs::exists(outside_ + "/secret"));
    EXPECT_FALSE(fs::exists(outside_ + "/planted"));
}

}  // namespace
}  // namespace lumaris::app
