#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "await_task.hpp"
#include "folder_snapshot.hpp"
#include "host/host_file_root.hpp"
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

std::string temporaryName(char first) {
    return "/.lumaris_upload_" + std::string(kId).replace(0, 1, 1, first) + ".part";
}

// A home with a sibling directory outside it, and a link inside home that leads there.
class HostUploadJournalFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base_.isValid());
        fs::create_directories(home_ + "/inbox");
        fs::create_directories(outside_);
        fs::create_directory_symlink(outside_, home_ + "/escape");
    }

    // What the next start removes by a journal that lists `listed`.
    std::vector<std::string> removeLeftovers(const std::vector<std::string>& listed, const std::string& root) {
        std::string contents;
        for (const auto& path : listed) contents += path + '\0';
        fs::create_directories(fs::path(journal_).parent_path());
        std::ofstream(journal_, std::ios::binary) << contents;
        HostUploadJournal next(journal_);
        std::optional<std::vector<std::string>> removed;
        next.removeLeftovers(HostFileRoot(root), [&](std::vector<std::string> paths) { removed = std::move(paths); });
        EXPECT_TRUE(waitUntil([&] { return removed.has_value(); }));
        EXPECT_TRUE(waitUntil([&] { return contentsOf(journal_).empty(); }));
        return removed.value_or(std::vector<std::string>{});
    }

    QTemporaryDir base_;
    std::string home_ = base_.path().toStdString() + "/home";
    std::string outside_ = base_.path().toStdString() + "/outside";
    std::string journal_ = home_ + "/.local/share/lumaris/host_uploads_in_progress";
};

TEST_F(HostUploadJournalFilesTest, TheNextStartRemovesTheListedUploadFilesAndNothingElse) {
    const std::string first = home_ + temporaryName('0');
    const std::string second = home_ + "/inbox" + temporaryName('1');
    const std::string unlisted = home_ + temporaryName('2');
    const std::string notAnUpload = home_ + "/notes.txt";
    const std::string link = home_ + temporaryName('3');
    for (const auto& path : {first, second, unlisted, notAnUpload}) std::ofstream(path) << "x";
    fs::create_symlink(notAnUpload, link);

    {
        HostUploadJournal crashed(journal_);
        crashed.add(home_ + "/gone");
        crashed.remove(home_ + "/gone");
        for (const auto& path : {first, second, notAnUpload, link}) crashed.add(path);
        // The paths in their order, each ended by a NUL. Only the last write leaves them all: a
        // dropped journal's writes still run, and one left pending would race the next start.
        ASSERT_TRUE(waitUntil([&] {
            return contentsOf(journal_) == std::string(first + '\0' + link + '\0' + second + '\0' + notAnUpload + '\0');
        }));
    }

    HostUploadJournal next(journal_);
    std::optional<std::vector<std::string>> removed;
    next.removeLeftovers(HostFileRoot(home_), [&](std::vector<std::string> paths) { removed = std::move(paths); });
    ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }));
    EXPECT_EQ(*removed, (std::vector<std::string>{first, second}));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    for (const auto& path : {unlisted, notAnUpload}) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contentsOf(journal_), "");
}

// The journal lies inside home, where the viewer may replace it: a journal it planted removes
// nothing the host could not have listed itself.
TEST_F(HostUploadJournalFilesTest, APlantedJournalRemovesNothingOutsideTheRoot) {
    const std::string planted[] = {
        outside_ + temporaryName('0'),
        home_ + "/escape" + temporaryName('1'),
        home_ + "/../outside" + temporaryName('2'),
        home_ + "/inbox/" + temporaryName('3'),
    };
    for (const auto& path : planted) std::ofstream(path) << "keep me";
    const std::string ours = home_ + "/inbox" + temporaryName('4');
    std::ofstream(ours) << "half";

    std::vector<std::string> listed(std::begin(planted), std::end(planted));
    listed.push_back(ours);
    EXPECT_EQ(removeLeftovers(listed, home_), (std::vector<std::string>{ours}));
    for (const auto& path : planted) EXPECT_EQ(contentsOf(path), "keep me") << path;
    EXPECT_FALSE(fs::exists(ours));

    // Without a home nothing is confined, so nothing is removed.
    std::ofstream(ours) << "half";
    EXPECT_EQ(removeLeftovers({ours}, ""), (std::vector<std::string>{}));
    EXPECT_TRUE(fs::exists(ours));
}

TEST_F(HostUploadJournalFilesTest, ALinkPlantedBesideTheJournalIsNotWrittenThrough) {
    const std::string victim = outside_ + "/victim";
    std::ofstream(victim) << "keep me";
    fs::create_directories(fs::path(journal_).parent_path());
    fs::create_symlink(victim, journal_ + ".new");

    HostUploadJournal journal(journal_);
    journal.add(home_ + temporaryName('0'));
    ASSERT_TRUE(waitUntil([&] { return contentsOf(journal_) == home_ + temporaryName('0') + '\0'; }));
    EXPECT_EQ(contentsOf(victim), "keep me");
}

// The journal's folder, a folder of the program's own in home, may have been renamed and a link to
// a folder outside put in its place: the next start writes nothing there, and a journal that runs
// goes on writing into its own folder under its new name.
TEST_F(HostUploadJournalFilesTest, ALinkInPlaceOfItsFolderIsNeverWrittenThrough) {
    const std::string trusted = home_ + "/.local/share";
    const std::string folder = trusted + "/Kestrix/Lumaris Remote";
    const std::string path = folder + "/host_uploads_in_progress";
    const auto putLinkInPlace = [&] {
        fs::rename(folder, folder + ".old");
        fs::create_directory_symlink(outside_, folder);
    };
    const auto settled = [](HostUploadJournal& journal) {
        bool done = false;
        journal.removeLeftovers(HostFileRoot(""), [&](const std::vector<std::string>&) { done = true; });
        return waitUntil([&] { return done; });
    };
    std::ofstream(outside_ + "/kept") << "keep me";
    const testing::FolderSnapshot before = testing::snapshotOf(outside_);

    HostUploadJournal running(path, trusted);
    running.add(home_ + temporaryName('0'));
    ASSERT_TRUE(waitUntil([&] { return contentsOf(path) == home_ + temporaryName('0') + '\0'; }));
    putLinkInPlace();
    running.add(home_ + temporaryName('1'));
    EXPECT_TRUE(waitUntil([&] {
        return contentsOf(folder + ".old/host_uploads_in_progress") ==
               home_ + temporaryName('0') + '\0' + home_ + temporaryName('1') + '\0';
    }));

    HostUploadJournal next(path, trusted);
    ASSERT_TRUE(settled(next));
    next.add(home_ + temporaryName('2'));
    ASSERT_TRUE(settled(next));
    EXPECT_EQ(testing::snapshotOf(outside_), before);
}

}  // namespace
}  // namespace lumaris::app
