/*
 * Drives FileBrowserController through two fakes that answer at once and log their arguments, so a
 * run needs neither a session nor a dialog. A test prepares the preference store, the shown paths
 * and the paths that must fail, selects entries, awaits one run and then reads the logs. The
 * controller works on the fixture's own fakes, so a change made to files_.state_ between two calls
 * is what the next call sees.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "await_task.hpp"
#include "memory_preference_store.hpp"
#include "ui/file_browser_controller.hpp"

// The file browser's runs over a session whose transfers the test decides: the selection, the
// download folder preference, and what the user is told after each run.
namespace lumaris::app {
namespace {

using testing::waitWithin;

class ScriptedFiles final : public FileBrowserFiles {
public:
    const FileTransferState& state() const override { return state_; }
    QCoro::Task<FileTransferResult<QList<FileEntry>>> listDirectory(QString path) override {
        listed << path;
        // The listed path becomes the current one at once, so a later call starts from it. The
        // arriving path is left as it was, which the last test depends on.
        state_.currentPath = path;
        co_return state_.currentDirectory;
    }
    QCoro::Task<FileTransferResult<void>> downloadFile(QString remotePath, QString folder) override {
        // Source and target are joined into one string, as in "/srv/notes.txt>" followed by the
        // folder. Logging comes before the failure check, so failed downloads are in the list too.
        downloads << remotePath + u'>' + folder;
        if (failing.contains(remotePath)) co_return std::unexpected(fileTransferFailure(QStringLiteral("boom")));
        co_return FileTransferResult<void>{};
    }
    QCoro::Task<FileTransferResult<void>> uploadFile(QString localPath, QString remoteDirectory) override {
        uploads << localPath + u'>' + remoteDirectory;
        // One list serves both directions: it holds remote paths for downloads and local paths for
        // uploads.
        if (failing.contains(localPath)) co_return std::unexpected(fileTransferFailure(QStringLiteral("denied")));
        co_return FileTransferResult<void>{};
    }
    void cancelTransfer(const QString&) override {}

    FileTransferState state_;
    QStringList failing;
    QStringList listed;
    QStringList downloads;
    QStringList uploads;
};

class ScriptedPrompts final : public FileBrowserPrompts {
public:
    QCoro::Task<std::optional<QString>> pickFolder() override {
        ++folderPicks;
        // Left unset, this stands for a picker that was cancelled.
        co_return folder;
    }
    QCoro::Task<QStringList> pickFiles() override { co_return files; }
    QCoro::Task<std::optional<QString>> askRemotePath(QString, QString) override { co_return std::nullopt; }
    void showError(const QString& message) override { errors << message; }
    void showNotice(const QString& message, std::chrono::milliseconds duration) override {
        notices << message;
        // Only the duration of the latest notice is kept.
        noticeDuration = duration;
    }

    std::optional<QString> folder;
    QStringList files;
    int folderPicks = 0;
    QStringList errors;
    QStringList notices;
    std::chrono::milliseconds noticeDuration{};
};

class FileBrowserControllerTest : public ::testing::Test {
protected:
    FileBrowserControllerTest() : controller_({files_, store_, prompts_, {}}) {}

    void selectThree() {
        // "photos" is not marked as a directory here, so all three count as files.
        for (const char* name : {"a.txt", "b.txt", "photos"})
            controller_.toggleSelection({.name = name, .path = QStringLiteral("/srv/") + QLatin1String(name)});
    }

    QTemporaryDir folder_;
    ScriptedFiles files_;
    testing::MemoryPreferenceStore store_;
    ScriptedPrompts prompts_;
    // Declared last, so the fakes exist when it is built and are destroyed after it.
    FileBrowserController controller_;
};

TEST_F(FileBrowserControllerTest, ADownloadRunCountsOnlyTheFilesThatArrived) {
    // The saved folder exists, so the run uses it and the picker stays closed.
    store_.setValue(FileBrowserController::kDownloadFolderKey, folder_.path());
    selectThree();
    // The second of three files fails and the run still goes on to the third: 2 arrive, 1 fails.
    // The selection is cleared all the same.
    files_.failing << QStringLiteral("/srv/b.txt");
    ASSERT_TRUE(waitWithin(controller_.downloadSelected()));

    EXPECT_EQ(files_.downloads.size(), 3);
    EXPECT_EQ(files_.downloads.front(), QStringLiteral("/srv/a.txt>") + folder_.path());
    EXPECT_EQ(prompts_.errors, QStringList{QStringLiteral("Download failed: boom")});
    EXPECT_EQ(prompts_.notices, QStringList{QStringLiteral("Downloaded 2 files (1 failed)")});
    EXPECT_EQ(prompts_.noticeDuration, std::chrono::seconds(4));
    EXPECT_TRUE(controller_.state().selected.isEmpty());
    EXPECT_EQ(prompts_.folderPicks, 0);
}

// A long press selects a folder as it selects a file; a download run leaves the folders out and
// says so, and counts only the files.
TEST_F(FileBrowserControllerTest, SelectedFoldersAreNotAskedForAndThePersonIsToldSo) {
    store_.setValue(FileBrowserController::kDownloadFolderKey, folder_.path());
    const FileEntry music{.name = "music", .path = "/srv/music", .isDirectory = true};
    const FileEntry photos{.name = "photos", .path = "/srv/photos", .isDirectory = true};
    const FileEntry notes{.name = "notes.txt", .path = "/srv/notes.txt", .size = 12};
    struct Case {
        const char* name;
        QList<FileEntry> selected;
        QStringList downloads;
        QStringList notices;
    };
    // With folders alone there is no file to fetch, so one notice is the whole result. With a file
    // beside them the folders are named first, and again in the closing notice next to the count
    // of 1.
    for (const Case& each : {
             Case{"folders alone", {music, photos}, {}, {"Folders are not downloaded: music, photos"}},
             Case{"a folder beside a file",
                  {music, notes},
                  {QStringLiteral("/srv/notes.txt>") + folder_.path()},
                  {"Folders are not downloaded: music", "Downloaded 1 file. Folders are not downloaded: music"}},
         }) {
        SCOPED_TRACE(each.name);
        // Both cases share one fixture, so the logs are emptied by hand. The selection must have
        // been emptied by the run itself: if "music" were still selected, toggling it in the
        // second case would deselect it.
        files_.downloads.clear();
        prompts_.notices.clear();
        for (const FileEntry& entry : each.selected) controller_.toggleSelection(entry);
        ASSERT_TRUE(waitWithin(controller_.downloadSelected()));
        EXPECT_EQ(files_.downloads, each.downloads);
        EXPECT_EQ(prompts_.notices, each.notices);
        EXPECT_TRUE(prompts_.errors.isEmpty());
        EXPECT_TRUE(controller_.state().selected.isEmpty());
    }
    EXPECT_EQ(prompts_.folderPicks, 0);
}

TEST_F(FileBrowserControllerTest, AMissingSavedFolderIsForgottenAndACancelledPickDownloadsNothing) {
    // A path inside the temporary folder that does not exist. The stale preference is removed and
    // the picker is opened once; as prompts_.folder is unset, that pick counts as cancelled.
    store_.setValue(FileBrowserController::kDownloadFolderKey, folder_.filePath(QStringLiteral("gone")));
    selectThree();
    ASSERT_TRUE(waitWithin(controller_.downloadSelected()));
    EXPECT_EQ(prompts_.folderPicks, 1);
    EXPECT_FALSE(store_.value(FileBrowserController::kDownloadFolderKey));
    EXPECT_TRUE(files_.downloads.isEmpty());
    EXPECT_TRUE(prompts_.notices.isEmpty());
    // A cancelled pick keeps the selection, so the download can be tried again without selecting
    // anew.
    EXPECT_EQ(controller_.state().selected.size(), 3);

    prompts_.folder = folder_.path();
    ASSERT_TRUE(waitWithin(controller_.changeDownloadFolder()));
    EXPECT_EQ(store_.value(FileBrowserController::kDownloadFolderKey), QVariant(folder_.path()));
    EXPECT_EQ(prompts_.notices, QStringList{QStringLiteral("Download folder: ") + folder_.path()});
}

TEST_F(FileBrowserControllerTest, UploadsGoToTheShownDirectoryWhichIsListedAgain) {
    files_.state_.currentPath = QStringLiteral("C:\\Data");
    // Selected beforehand to show that the upload run leaves no selection behind.
    controller_.toggleSelection({.name = "x", .path = "C:\\Data\\x"});
    prompts_.files = {QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/b.txt")};
    // The first file fails, yet the second is still sent. The error names the file without its
    // folder, and the directory is listed once for the whole run, not once per file.
    files_.failing << QStringLiteral("/tmp/a.txt");
    ASSERT_TRUE(waitWithin(controller_.uploadFiles()));
    EXPECT_EQ(files_.uploads,
              (QStringList{QStringLiteral("/tmp/a.txt>C:\\Data"), QStringLiteral("/tmp/b.txt>C:\\Data")}));
    EXPECT_EQ(prompts_.errors, QStringList{QStringLiteral("Upload failed: a.txt: denied")});
    EXPECT_EQ(files_.listed, QStringList{QStringLiteral("C:\\Data")});
    EXPECT_TRUE(controller_.state().selected.isEmpty());

    ASSERT_TRUE(waitWithin(controller_.navigateUp()));
    // The parent of a folder directly under a drive keeps its backslash: "C:\Data" gives "C:\".
    EXPECT_EQ(files_.listed.back(), QStringLiteral("C:\\"));
    // Opening an entry that is not a directory selects it.
    ASSERT_TRUE(waitWithin(controller_.openEntry({.name = "f", .path = "C:\\f", .isDirectory = false})));
    EXPECT_EQ(controller_.state().selected, QStringList{QStringLiteral("C:\\f")});
}

// Once the first entries of a listing still coming are shown, its directory is the one shown.
TEST_F(FileBrowserControllerTest, TheDirectoryOfEntriesStillComingIsTheShownOne) {
    // The current path still names the old directory while entries of the new one arrive; the two
    // differ so that the test can tell which one is used.
    files_.state_.currentPath = QStringLiteral("/srv");
    files_.state_.arrivingPath = QStringLiteral("/srv/photos/2024");
    files_.state_.arrivingDirectory = {{FileEntry{.name = "a.jpg", .path = "/srv/photos/2024/a.jpg"}}};
    prompts_.files = {QStringLiteral("/tmp/a.txt")};
    ASSERT_TRUE(waitWithin(controller_.uploadFiles()));
    EXPECT_EQ(files_.uploads, QStringList{QStringLiteral("/tmp/a.txt>/srv/photos/2024")});
    EXPECT_EQ(files_.listed, QStringList{QStringLiteral("/srv/photos/2024")});

    // The listing after the upload moved the fake's current path to the arriving one, so it is set
    // back to make them differ again.
    files_.state_.currentPath = QStringLiteral("/srv");
    ASSERT_TRUE(waitWithin(controller_.navigateUp()));
    ASSERT_TRUE(waitWithin(controller_.refresh()));
    // mid(1) skips the listing made by the upload. Going up starts from the arriving path and
    // lists its parent; the fake keeps arrivingPath, so the refresh lists "/srv/photos/2024"
    // again.
    EXPECT_EQ(files_.listed.mid(1), (QStringList{QStringLiteral("/srv/photos"), QStringLiteral("/srv/photos/2024")}));
}

}  // namespace
}  // namespace lumaris::app
