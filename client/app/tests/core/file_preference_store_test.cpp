#include "core/file_preference_store.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qt_printers.hpp"

#include <sys/stat.h>

namespace lumaris::app {
namespace {

mode_t fileMode(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) return 0;
    return status.st_mode & 0777;
}

class FilePreferenceStoreTest : public ::testing::Test {
protected:
    QTemporaryDir directory_;
    const QString path_ = directory_.filePath(QStringLiteral("Lumaris Remote/preferences.json"));
};

TEST_F(FilePreferenceStoreTest, TheFileIsCreatedAndKeptOwnerOnly) {
    const mode_t previousMask = ::umask(022);
    {
        auto store = FilePreferenceStore::open(path_).value();
        EXPECT_EQ(fileMode(path_), 0600u);
        ASSERT_TRUE(store->setValue(QStringLiteral("auth_access_token"), QStringLiteral("secret")));
        ASSERT_TRUE(store->setValue(QStringLiteral("saved_pin_device-1"), QStringLiteral("1234")));
        ASSERT_TRUE(store->remove(QStringLiteral("saved_pin_device-1")));
        EXPECT_EQ(fileMode(path_), 0600u);
    }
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
    EXPECT_EQ(readInt(*reopened, QStringLiteral("text")).error(), PreferenceError::WrongType);
    EXPECT_EQ(readString(*reopened, QStringLiteral("number")).error(), PreferenceError::WrongType);
    EXPECT_EQ(readBool(*reopened, QStringLiteral("number")).error(), PreferenceError::WrongType);
    EXPECT_EQ(readString(*reopened, QStringLiteral("absent")).value(), std::nullopt);
}

TEST_F(FilePreferenceStoreTest, AnUnreadableFileIsSetAsideInsteadOfOverwritten) {
    ASSERT_TRUE(FilePreferenceStore::open(path_).has_value());
    {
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
    EXPECT_EQ(fileMode(aside.fileName()), 0600u);
    EXPECT_EQ(fileMode(path_), 0600u);
}

}  // namespace
}  // namespace lumaris::app
