/*
 * Compares the file browser's path and text functions with tables of expected results, without a
 * fixture, a session or a clock. The path checks belong together: a parent that is an empty string
 * is still a place to go up to, while a missing one means the top, and canNavigateUpRemotePath has
 * to agree with that.
 */
#include <gtest/gtest.h>

#include "ui/file_browser_rules.hpp"

// The file browser's path arithmetic and texts.
namespace lumaris::app {
namespace {

TEST(FileBrowserRules, ParentPathsOfWindowsAndPosixPaths) {
    // An empty string and nullopt differ here. Above "C:\" lies the empty path, so going up is
    // possible; the empty path and "/" have nothing above them.
    const std::vector<std::pair<QString, std::optional<QString>>> cases{
        {QStringLiteral("C:\\Users\\bob"), QStringLiteral("C:\\Users")},
        {QStringLiteral("C:\\Users"), QStringLiteral("C:\\")},
        {QStringLiteral("C:\\"), QString()},
        {QStringLiteral("C:"), QString()},
        {QStringLiteral("\\\\server\\share\\dir"), QStringLiteral("server\\share")},
        {QStringLiteral("/home/user"), QStringLiteral("/home")},
        {QStringLiteral("/home"), QStringLiteral("/")},
        {QStringLiteral("/"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(parentRemoteFileBrowserPath(path), parent) << path.toStdString();
    EXPECT_FALSE(canNavigateUpRemotePath(QString()));
    EXPECT_FALSE(canNavigateUpRemotePath(QStringLiteral("/")));
    EXPECT_TRUE(canNavigateUpRemotePath(QStringLiteral("C:\\")));

    // The empty path is valid, and a drive may be lower case and followed by a forward slash.
    for (const QString& path : {QString(), QStringLiteral("/"), QStringLiteral("d:/data"),
                                QStringLiteral("\\\\server\\share"), QStringLiteral("/home/user")}) {
        EXPECT_TRUE(isValidRemoteFileBrowserPath(path)) << path.toStdString();
    }
    // A drive letter without a separator is refused, as are relative paths and those that start at
    // "~".
    for (const QString& path : {QStringLiteral("C:"), QStringLiteral("data"), QStringLiteral("~/x")}) {
        EXPECT_FALSE(isValidRemoteFileBrowserPath(path)) << path.toStdString();
    }
}

TEST(FileBrowserRules, SizesSpeedsPercentagesAndIcons) {
    // Units step by 1024: 1023 stays in bytes, 1536 / 1024 = 1.5 KB, and 1024 cubed is exactly 1.0
    // GB.
    EXPECT_EQ(formatFileSize(1023), QStringLiteral("1023 B"));
    EXPECT_EQ(formatFileSize(1536), QStringLiteral("1.5 KB"));
    EXPECT_EQ(formatFileSize(1'073'741'824), QStringLiteral("1.0 GB"));
    // KB speeds are rounded to whole numbers, so 1.5 becomes 2, while MB speeds keep one decimal:
    // 1572864 / 1048576 = 1.5.
    EXPECT_EQ(formatTransferSpeed(1536), QStringLiteral("2 KB/s"));
    EXPECT_EQ(formatTransferSpeed(1'572'864), QStringLiteral("1.5 MB/s"));
    EXPECT_EQ(formatTransferSpeed(512.4), QStringLiteral("512 B/s"));
    // 99.9 percent is cut off, not rounded, so an unfinished transfer does not read 100%.
    EXPECT_EQ(transferPercentText(0.999), QStringLiteral("99%"));

    const auto glyph = [](const char* name, bool directory = false) {
        return fileEntryGlyph({.name = QString::fromUtf8(name), .isDirectory = directory});
    };
    // The extension is compared without case, a name without one shares the glyph of
    // "archive.tar.gz", and for a directory the name does not matter.
    EXPECT_EQ(glyph("Report.PDF"), glyph("a.pdf"));
    EXPECT_NE(glyph("a.pdf"), glyph("archive.tar.gz"));
    EXPECT_EQ(glyph("archive.tar.gz"), glyph("noextension"));
    EXPECT_EQ(glyph("photos.jpg", true), glyph("any", true));
    EXPECT_NE(glyph("photos.jpg", true), glyph("photos.jpg"));
}

TEST(FileBrowserRules, TheDownloadNoticeCountsWhatSucceeded) {
    // "file" is singular for exactly 1, so 0 takes the plural. The failed part is left out when it
    // is zero, and skipped folders follow as a sentence of their own.
    EXPECT_EQ(downloadedFilesNotice(1, 0), QStringLiteral("Downloaded 1 file"));
    EXPECT_EQ(downloadedFilesNotice(1, 1), QStringLiteral("Downloaded 1 file (1 failed)"));
    EXPECT_EQ(downloadedFilesNotice(3, 0), QStringLiteral("Downloaded 3 files"));
    EXPECT_EQ(downloadedFilesNotice(2, 1), QStringLiteral("Downloaded 2 files (1 failed)"));
    EXPECT_EQ(downloadedFilesNotice(0, 2), QStringLiteral("Downloaded 0 files (2 failed)"));
    EXPECT_EQ(downloadedFilesNotice(2, 1, {QStringLiteral("music"), QStringLiteral("photos")}),
              QStringLiteral("Downloaded 2 files (1 failed). Folders are not downloaded: music, photos"));
}

}  // namespace
}  // namespace lumaris::app
