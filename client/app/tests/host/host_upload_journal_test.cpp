#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "await_task.hpp"
#include "host/host_upload_journal.hpp"

// The list of the uploads being received, and what the next start removes by it.
namespace lumaris::app {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;

constexpr const char* kId = "0f8b5a3e-9c1d-4e2f-8a7b-6c5d4e3f2a1b";

std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(HostUploadJournalTest, OnlyTemporaryUploadNamesCount) {
    const std::vector<std::pair<std::string, bool>> paths = {
        {std::string("/home/u/.lumaris_upload_") + kId + ".part", true},
        {std::string(".lumaris_upload_") + kId + ".part", true},
        {std::string("/home/u/.lumaris_upload_") + kId + ".part.txt", false},
        {std::string("/home/u/lumaris_upload_") + kId + ".part", false},
        {"/home/u/.lumaris_upload_../../etc/passwd.part", false},
        {"/home/u/.lumaris_upload_.part", false},
        {"/home/u/notes.txt", false},
    };
    for (const auto& [path, temporary] : paths) EXPECT_EQ(isTemporaryUploadPath(path), temporary) << path;
}

TEST(HostUploadJournalTest, TheNextStartRemovesTheListedUploadFilesAndNothingElse) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const std::string home = base.path().toStdString() + "/home";
    const std::string journalPath = base.path().toStdString() + "/profile/uploads";
    fs::create_directories(home + "/inbox");
    const std::string first = home + "/.lumaris_upload_" + kId + ".part";
    const std::string second = home + "/inbox/.lumaris_upload_" + std::string(kId).replace(0, 1, "1") + ".part";
    const std::string unlisted = home + "/.lumaris_upload_" + std::string(kId).replace(0, 1, "2") + ".part";
    const std::string notAnUpload = home + "/notes.txt";
    const std::string link = home + "/.lumaris_upload_" + std::string(kId).replace(0, 1, "3") + ".part";
    for (const auto& path : {first, second, unlisted, notAnUpload}) std::ofstream(path) << "x";
    fs::create_symlink(notAnUpload, link);

    {
        HostUploadJournal crashed(journalPath);
        crashed.add(home + "/gone");
        crashed.remove(home + "/gone");
        for (const auto& path : {first, second, notAnUpload, link}) crashed.add(path);
        // The paths in their order, each ended by a NUL. Only the last write leaves them all: a
        // dropped journal's writes still run, and one left pending would race the next start.
        ASSERT_TRUE(waitUntil([&] {
            return contentsOf(journalPath) ==
                   std::string(first + '\0' + link + '\0' + second + '\0' + notAnUpload + '\0');
        }));
    }

    HostUploadJournal next(journalPath);
    std::optional<std::vector<std::string>> removed;
    next.removeLeftovers([&](std::vector<std::string> paths) { removed = std::move(paths); });
    ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }));
    EXPECT_EQ(*removed, (std::vector<std::string>{first, second}));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    for (const auto& path : {unlisted, notAnUpload}) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contentsOf(journalPath), "");
}

}  // namespace
}  // namespace lumaris::app
