/*
 * Exercises the preference store against real files in a temporary folder: who may read them, how
 * values keep their types, and what happens with broken content, a second store or a symbolic
 * link. Most tests open a store, change it and then open another on the same path, so that the
 * result is read from the file and not from the first store's memory. Modes and contents are also
 * checked directly, past the store.
 */
#include "core/file_preference_store.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "folder_snapshot.hpp"
#include "qt_printers.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace lumaris::app {
namespace {

// Returns the permission bits alone, without the file type. A failed stat gives 0, which none of
// the expected modes equals, so a missing file fails the check.
mode_t fileMode(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) return 0;
    return status.st_mode & 0777;
}

// A file that cannot be opened gives an empty string, so a search in it finds nothing.
std::string contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class FilePreferenceStoreTest : public ::testing::Test {
protected:
    QTemporaryDir directory_;
    // The subfolder does not exist at the start, so the first open has to create it as well as the
    // file.
    const QString path_ = directory_.filePath(QStringLiteral("Lumaris Remote/preferences.json"));
};

TEST_F(FilePreferenceStoreTest, TheFileIsCreatedAndKeptOwnerOnly) {
    // With this mask a plain 0666 create would end as 0644, so 0600 can only come from the store
    // itself. The mask belongs to the whole process and is put back at the end.
    const mode_t previousMask = ::umask(022);
    {
        auto store = FilePreferenceStore::open(path_).value();
        EXPECT_EQ(fileMode(path_), 0600u);
        EXPECT_EQ(fileMode(directory_.filePath(QStringLiteral("Lumaris Remote"))), 0700u);
        ASSERT_TRUE(store->setValue(QStringLiteral("auth_access_token"), QStringLiteral("secret")));
        ASSERT_TRUE(store->setValue(QStringLiteral("saved_pin_device-1"), QStringLiteral("1234")));
        ASSERT_TRUE(store->remove(QStringLiteral("saved_pin_device-1")));
        // Checked again after two writes and a removal, since a file rewritten on a change could
        // come out with another mode.
        EXPECT_EQ(fileMode(path_), 0600u);
    }
    // Widens the mode from outside while no store is open; opening alone must narrow it again,
    // without any write.
    ASSERT_EQ(::chmod(QFile::encodeName(path_).constData(), 0644), 0);
    auto reopened = FilePreferenceStore::open(path_).value();
    EXPECT_EQ(fileMode(path_), 0600u);
    EXPECT_EQ(readString(*reopened, QStringLiteral("auth_access_token")).value(), QStringLiteral("secret"));
    EXPECT_FALSE(reopened->value(QStringLiteral("saved_pin_device-1")).has_value());
    ::umask(previousMask);
}

TEST_F(FilePreferenceStoreTest, ValuesKeepTheirTypes) {
    auto store = FilePreferenceStore::open(path_).value();
    store->setValue(QStringLiteral("text"), QStringLiteral("10"));
    store->setValue(QStringLiteral("number"), 10);
    store->setValue(QStringLiteral("flag"), false);
    auto reopened = FilePreferenceStore::open(path_).value();

    EXPECT_EQ(readString(*reopened, QStringLiteral("text")).value(), QStringLiteral("10"));
    EXPECT_EQ(readInt(*reopened, QStringLiteral("number")).value(), 10);
    EXPECT_EQ(readBool(*reopened, QStringLiteral("flag")).value(), false);
    // No conversion takes place in either direction: the text "10" is not read as an int, nor the
    // number 10 as text or bool.
    EXPECT_EQ(readInt(*reopened, QStringLiteral("text")).error(), PreferenceError::WrongType);
    EXPECT_EQ(readString(*reopened, QStringLiteral("number")).error(), PreferenceError::WrongType);
    EXPECT_EQ(readBool(*reopened, QStringLiteral("number")).error(), PreferenceError::WrongType);
    // An absent key is a success holding nullopt, not an error, so callers can tell it from a
    // value of the wrong type.
    EXPECT_EQ(readString(*reopened, QStringLiteral("absent")).value(), std::nullopt);
}

TEST_F(FilePreferenceStoreTest, AnUnreadableFileIsSetAsideInsteadOfOverwritten) {
    // This open creates the folder, which QFile would not do when the broken content is written
    // below.
    ASSERT_TRUE(FilePreferenceStore::open(path_).has_value());
    {
        // The inner scope closes the file, so the broken text is on disk before the store opens
        // it.
        QFile file(path_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"auth_refresh_token\": \"r\", broken");
    }
    auto store = FilePreferenceStore::open(path_).value();
    EXPECT_FALSE(store->value(QStringLiteral("auth_refresh_token")).has_value());
    ASSERT_TRUE(store->setValue(QStringLiteral("bitrate"), 5000));

    QFile aside(path_ + QStringLiteral(".unreadable"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_TRUE(aside.readAll().contains("auth_refresh_token"));
    // The set-aside copy may still hold tokens, so it has to be as private as the store's own
    // file.
    EXPECT_EQ(fileMode(aside.fileName()), 0600u);
    EXPECT_EQ(fileMode(path_), 0600u);
}

// The application's processes share the file: each change is written over what the file holds
// by then, so that none of them loses what another wrote, and a reload sees the other's changes.
TEST_F(FilePreferenceStoreTest, TwoStoresOnOneFileKeepEachOthersChanges) {
    auto first = FilePreferenceStore::open(path_).value();
    // Opened before the first change, so neither store has the other's value in memory when it
    // writes.
    auto second = FilePreferenceStore::open(path_).value();
    ASSERT_TRUE(first->setValue(QStringLiteral("saved_pin_device-1"), QStringLiteral("1111")));
    ASSERT_TRUE(second->setValue(QStringLiteral("saved_pin_device-2"), QStringLiteral("2222")));
    // The first store has not reloaded since the second wrote this key, so the removal works only
    // if it starts from what the file holds now.
    ASSERT_TRUE(first->remove(QStringLiteral("saved_pin_device-2")));
    ASSERT_TRUE(second->reload());
    EXPECT_EQ(readString(*second, QStringLiteral("saved_pin_device-1")).value(), QStringLiteral("1111"));
    EXPECT_FALSE(second->value(QStringLiteral("saved_pin_device-2")).has_value());
    auto reopened = FilePreferenceStore::open(path_).value();
    EXPECT_EQ(readString(*reopened, QStringLiteral("saved_pin_device-1")).value(), QStringLiteral("1111"));
    EXPECT_FALSE(reopened->value(QStringLiteral("saved_pin_device-2")).has_value());
}

// The store lies in home, where a viewer's file requests reach. A link at the file's name or in
// place of its folder leads it nowhere: the store does not open, and what the link points to stays
// as it was. A store that is open keeps writing into its own folder after that folder was renamed
// and a link to a folder outside put in its place.
TEST_F(FilePreferenceStoreTest, ItNeverReadsOrWritesThroughALink) {
    namespace fs = std::filesystem;
    const std::string base = directory_.path().toStdString();
    const std::string folder = base + "/Lumaris Remote";
    const std::string outside = base + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/victim.json") << R"({"serverUrl": "https://outside.example"})";
    fs::permissions(outside + "/victim.json", fs::perms(0644));
    // Taken before any attempt, to be compared after each stage with what the links point to.
    const testing::FolderSnapshot unchanged = testing::snapshotOf(outside);

    fs::create_directories(folder);
    fs::create_symlink(outside + "/victim.json", path_.toStdString());
    const auto throughFileLink = FilePreferenceStore::open(path_);
    ASSERT_FALSE(throughFileLink);
    EXPECT_TRUE(throughFileLink.error().endsWith(QStringLiteral(": a symbolic link is in the way")))
        << throughFileLink.error().toStdString();
    // remove_all deletes a link itself and does not follow it, so the file outside survives this
    // cleanup.
    fs::remove_all(folder);
    fs::create_directory_symlink(outside, folder);
    EXPECT_FALSE(FilePreferenceStore::open(path_));
    fs::remove(folder);
    EXPECT_EQ(testing::snapshotOf(outside), unchanged);

    auto store = FilePreferenceStore::open(path_).value();
    ASSERT_TRUE(store->setValue(QStringLiteral("bitrate"), 5000));
    fs::rename(folder, base + "/moved");
    // From here path_ leads outside, while the open store's own folder is now called "moved". A
    // store that looked up its path again would write through the link.
    fs::create_directory_symlink(outside, folder);
    ASSERT_TRUE(store->setValue(QStringLiteral("auth_refresh_token"), QStringLiteral("refresh-secret")));
    // The earlier value is still there after the write, so the change was added to the store's own
    // file and did not start from an empty one.
    EXPECT_EQ(readInt(*store, QStringLiteral("bitrate")).value(), 5000);
    EXPECT_EQ(testing::snapshotOf(outside), unchanged);
    // Shows that the write really landed in the renamed folder, since an unchanged outside folder
    // alone would also fit a write that was lost.
    EXPECT_NE(contentsOf(base + "/moved/preferences.json").find("refresh-secret"), std::string::npos);
}

}  // namespace
}  // namespace lumaris::app
