/*
 * Runs a viewer's download, list, rename, delete, create and upload requests against the host
 * program's own directories and expects each to be refused. Setup first puts real preferences, a
 * log and an upload journal on disk, and only then are requests sent. The tests send JSON over the
 * fixture's channel, pair transfer answers with requests by transfer id, and afterwards check the
 * disk and the log records. What reached the viewer gathers in `texts_` and `downloads_`, so the
 * secret check belongs after the requests it has to cover.
 */
#include <filesystem>
#include <fstream>

#include "core/file_preference_store.hpp"
#include "core/log_service.hpp"
#include "core/peer_refusal_log.hpp"
#include "event_wait.hpp"
#include "folder_snapshot.hpp"
#include "host_file_channel_fixture.hpp"

// The host program keeps its own files in the home it serves: its preferences (the sign-in tokens
// and the PINs of the owner's other hosts), its logs and its upload journal. Made as the program
// makes them, they meet a viewer's requests over a real file channel.
namespace lumaris::app::testing {
namespace {

namespace fs = std::filesystem;

// Both secrets are searched for as plain substrings, so each must be text that no path, name or
// error message in these tests contains.
constexpr const char* kRefreshToken = "refresh-token-of-the-owner";
constexpr const char* kOtherHostPin = "824613";
const std::string kOutOfReach = "The host program's own files are out of reach";

class HostProgramFilesTest : public HostFileChannelFixture {
protected:
    void SetUp() override {
        HostFileChannelFixture::SetUp();
        // A fatal assertion in the base setup returns only from that function, so it has to be
        // checked here before the home is used.
        if (HasFatalFailure()) return;
        auto store = FilePreferenceStore::open(QString::fromStdString(configuration() + "/preferences.json"),
                                               QString::fromStdString(home() + "/.config"));
        ASSERT_TRUE(store) << store.error().toStdString();
        ASSERT_TRUE((*store)->setValue(QStringLiteral("auth_refresh_token"), QString::fromUtf8(kRefreshToken)));
        ASSERT_TRUE((*store)->setValue(QStringLiteral("saved_pin_other-host"), QString::fromUtf8(kOtherHostPin)));
        {
            // The inner scope destroys this LogService before its directory is read and the file
            // service starts, leaving just its file on disk. The empty console callback drops
            // console output.
            LogService log(clock_, {.logsDirectory = QString::fromStdString(data() + "/logs"),
                                    .trustedDirectory = QString::fromStdString(home() + "/.local/share"),
                                    .console = [](const QString&) {}});
            log.initialize();
            ASSERT_TRUE(log.isInitialized());
            log.info(QStringLiteral("HostService"), QStringLiteral("Viewer viewer-1 admitted"));
        }
        // Keeps the last entry found. With no log file the name stays empty, and the download test
        // then stops at its regular-file assertion because "logs/" is a directory.
        for (const auto& entry : fs::directory_iterator(data() + "/logs")) logFile_ = entry.path().string();

        // The cache directory is named although setup doesn't create it, so the tests also cover a
        // protected path that is not on disk.
        service_ = std::make_unique<HostFileService>(
            clock_, HostFileLocations{.home = home(),
                                      .desktop = home() + "/Desktop",
                                      .uploadJournal = journal(),
                                      .uploadJournalTrusted = home() + "/.local/share",
                                      .programDirectories = {configuration(), data(), cache()}});
        service_->setFileChannel(hostChannel_);
        // The tests need the journal in place: one asserts that it is a regular file, and the
        // other takes a snapshot that a journal appearing late would make differ.
        ASSERT_TRUE(webrtc::testing::waitUntil([&] { return fs::exists(journal()); }));
    }

    std::string configuration() const { return home() + "/.config/Kestrix/Lumaris Remote"; }
    std::string data() const { return home() + "/.local/share/Kestrix/Lumaris Remote"; }
    std::string cache() const { return home() + "/.cache/Kestrix/Lumaris Remote"; }
    // Lies inside data(), so the protection of that directory covers it without an entry of its
    // own.
    std::string journal() const { return data() + "/host_uploads_in_progress"; }

    // What the viewer got for a download of `path`: its end, with no byte of the file before it.
    nlohmann::json download(const std::string& path) {
        // The counter is static so that ids don't repeat between calls. The download test uses 15
        // of them, five paths for each of three files, well below the 500 where the upload ids
        // begin.
        static int next = 0;
        const std::string id = transferId(++next);
        send({{"type", "download_request"}, {"transfer_id", id}, {"remote_path", path}, {"local_path", "/tmp/x"}});
        const auto end = awaitTransferEnd(id);
        EXPECT_FALSE(downloads_.contains(id)) << path;
        // If no end arrives the result is a null JSON. Calling value() on that throws, so a
        // missing answer fails the test instead of passing for a refusal.
        return end.value_or(nlohmann::json());
    }

    // No message the viewer got, nor any byte, holds a secret of the preferences.
    void expectNoSecretReachedTheViewer() const {
        for (const std::string& text : texts_) {
            EXPECT_EQ(text.find(kRefreshToken), std::string::npos) << text;
            EXPECT_EQ(text.find(kOtherHostPin), std::string::npos) << text;
        }
        EXPECT_TRUE(downloads_.empty());
    }

    std::string logFile_;
};

// Every spelling of the three files' paths is refused: directly, through "..", through a link made
// in home, and under a parent's new name after it was renamed (here on the disk, as the viewer's
// own rename of it is refused). Each refusal says why, and the log hears of a few of them.
TEST_F(HostProgramFilesTest, NoSpellingOfTheirPathsDownloadsThem) {
    const FileServiceRecords records;
    fs::create_directory_symlink(configuration(), home() + "/configuration-link");
    fs::create_directory_symlink(data(), home() + "/data-link");
    struct File {
        const char* what;
        std::string programDirectory;
        std::string link;
        std::string name;
    };
    const std::vector<File> files = {
        {"preferences", configuration(), home() + "/configuration-link", "preferences.json"},
        {"log", data(), home() + "/data-link", "logs/" + fs::path(logFile_).filename().string()},
        {"journal", data(), home() + "/data-link", "host_uploads_in_progress"},
    };
    // Cuts the home prefix and keeps the slash, so that home + "/.config/Kestrix" gives
    // "/.config/Kestrix", ready to append to another route.
    const auto belowHome = [&](const std::string& path) { return path.substr(home().size()); };
    for (const File& file : files) {
        SCOPED_TRACE(file.what);
        const std::string direct = file.programDirectory + "/" + file.name;
        ASSERT_TRUE(fs::is_regular_file(direct));
        // The second spelling doesn't begin with the program directory, so comparing path prefixes
        // as text would miss it. The third leaves the directory and re-enters it by name.
        for (const std::string& spelling :
             {direct, home() + "/Documents/.." + belowHome(file.programDirectory) + "/./" + file.name,
              file.programDirectory + "/../Lumaris Remote/" + file.name}) {
            const nlohmann::json answer = download(spelling);
            EXPECT_EQ(answer.value("type", ""), "transfer_error") << spelling;
            EXPECT_NE(answer.value("error", "").find(kOutOfReach), std::string::npos) << answer;
        }
        // Only the type is checked here, so a refusal because of the link counts as well as one
        // that names the program's files.
        EXPECT_EQ(download(file.link + "/" + file.name).value("type", ""), "transfer_error");
    }

    // The service was given the old paths when it was made. These downloads therefore test that
    // protection follows the directories themselves and not the text of their configured paths.
    fs::rename(home() + "/.config", home() + "/renamed-config");
    fs::rename(home() + "/.local", home() + "/renamed-local");
    for (const File& file : files) {
        SCOPED_TRACE(file.what);
        std::string renamed = file.programDirectory + "/" + file.name;
        // Replaces the two characters "/." right after home, turning "/.config/..." into
        // "/renamed-config/..." and "/.local/..." into "/renamed-local/...".
        renamed.replace(home().size(), 2, "/renamed-");
        ASSERT_TRUE(fs::is_regular_file(renamed)) << renamed;
        const nlohmann::json answer = download(renamed);
        EXPECT_EQ(answer.value("type", ""), "transfer_error") << renamed;
        EXPECT_NE(answer.value("error", "").find(kOutOfReach), std::string::npos) << answer;
    }
    expectNoSecretReachedTheViewer();
    const QStringList refused = records.startingWith(QStringLiteral("Download failed: "));
    // Fifteen downloads were refused by now, but the log is held to one window's allowance. The
    // equality needs all of them to fall into the same window.
    EXPECT_EQ(refused.size(), PeerRefusalLog::kLinesPerWindow);
    for (const QString& line : refused) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("ERROR ")) && line.contains(QString::fromStdString(kOutOfReach)))
            << line.toStdString();
    }
}

// Listings of their parents show them; nothing inside is listed, written or changed, and neither
// they nor a folder that holds them is deleted, renamed or replaced. The renames that once led the
// host's own log outside home (its logs folder away, a link to a folder outside in its place) are
// refused too.
TEST_F(HostProgramFilesTest, TheViewerCanNeitherListNorChangeThem) {
    const FileServiceRecords records;
    fs::create_directory_symlink(outside(), home() + "/data");
    fs::create_directories(home() + "/Documents/inner");
    std::ofstream(outside() + "/server.log") << "outside";
    // Leaves out .cache, which doesn't exist and is checked separately at the end. The first call
    // must come after the link and the outside file are made, or the test's own changes would
    // count as differences.
    const auto program = [&] {
        return std::vector<FolderSnapshot>{snapshotOf(home() + "/.config"), snapshotOf(home() + "/.local"),
                                           snapshotOf(outside())};
    };
    const std::vector<FolderSnapshot> before = program();

    // Neither spelling of the cache directory exists on disk, yet the answer has to be the refusal
    // and not a report that the folder is missing.
    for (const std::string& inside :
         {configuration(), data() + "/logs", cache(), home() + "/.cache/Kestrix/../Kestrix/Lumaris Remote"}) {
        const auto listing = list(inside);
        ASSERT_TRUE(listing);
        EXPECT_EQ((*listing)["type"], "error") << inside;
        EXPECT_NE((*listing).value("error", "").find(kOutOfReach), std::string::npos) << *listing;
    }
    const auto parent = list(home() + "/.config/Kestrix");
    ASSERT_TRUE(parent);
    ASSERT_EQ((*parent)["type"], "list_response");
    ASSERT_EQ((*parent)["entries"].size(), 1u);
    EXPECT_EQ((*parent)["entries"][0]["name"], "Lumaris Remote");

    // The order matters: the link can take the place of the logs folder only if the rename before
    // it had succeeded. The later pairs move program folders or their parents away, then try to
    // put ordinary folders in their place.
    const std::vector<std::pair<std::string, std::string>> renames = {
        {data() + "/logs", data() + "/logs.old"},
        {home() + "/data", data() + "/logs"},
        {home() + "/data", data() + "/Kestrix"},
        {configuration(), home() + "/taken"},
        {home() + "/.config", home() + "/taken"},
        {home() + "/.local/share", home() + "/taken"},
        {configuration() + "/preferences.json", home() + "/taken"},
        {home() + "/Documents", configuration()},
        {home() + "/Documents", home() + "/.cache"},
        {home() + "/Documents/inner", home() + "/.config/Kestrix"},
    };
    for (const auto& [from, to] : renames) send({{"type", "rename"}, {"old_path", from}, {"new_path", to}});
    for (const std::string& path : {configuration() + "/preferences.json", data() + "/logs", home() + "/.config",
                                    home() + "/.local/share/Kestrix"}) {
        send({{"type", "delete"}, {"path", path}, {"recursive", true}});
    }
    for (const std::string& path : {configuration() + "/planted", cache(), cache() + "/planted"}) {
        send({{"type", "create_directory"}, {"path", path}});
    }
    // Each pair is a folder and a file name. The last two would place a file exactly where the
    // configuration directory stands and where the cache's parent would be.
    const std::vector<std::pair<std::string, std::string>> uploads = {
        {configuration(), "preferences.json"},
        {data() + "/logs", "planted.log"},
        {home() + "/.config/Kestrix", "Lumaris Remote"},
        {home(), ".cache"},
    };
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        const std::string id = transferId(500 + static_cast<int>(i));
        send({{"type", "upload_start"},
              {"transfer_id", id},
              {"file_name", uploads[i].second},
              {"remote_path", uploads[i].first},
              {"file_size", 1}});
        const auto answer = awaitMessage([&](const nlohmann::json& m) { return m.value("transfer_id", "") == id; });
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["type"], "transfer_error") << uploads[i].first << " " << uploads[i].second;
        // Looks for a shorter phrase than `kOutOfReach`, so the rest of an upload refusal may be
        // worded differently.
        EXPECT_NE((*answer).value("error", "").find("host program's own files"), std::string::npos) << *answer;
    }
    // The renames, deletions and creations were sent without awaiting answers. This listing acts
    // as a barrier before the disk is compared, which relies on requests being handled in order.
    ASSERT_TRUE(list(home()));

    EXPECT_EQ(program(), before);
    EXPECT_TRUE(fs::is_symlink(home() + "/data"));
    EXPECT_TRUE(fs::is_directory(home() + "/Documents/inner"));
    // The snapshots cover neither .cache nor "taken", so a folder created or moved there would
    // show only in these two checks.
    EXPECT_FALSE(fs::exists(home() + "/.cache"));
    EXPECT_FALSE(fs::exists(home() + "/taken"));
    expectNoSecretReachedTheViewer();
    // The absence of success lines also rules out a change that was made and then undone, which
    // comparing two snapshots cannot show.
    EXPECT_TRUE(records.startingWith(QStringLiteral("Renamed: ")).isEmpty());
    EXPECT_TRUE(records.startingWith(QStringLiteral("Deleted: ")).isEmpty());
    EXPECT_TRUE(records.startingWith(QStringLiteral("Directory created: ")).isEmpty());
    EXPECT_EQ(records.startingWith(QStringLiteral("Failed to rename: ")).size(), PeerRefusalLog::kLinesPerWindow);
    EXPECT_FALSE(records.startingWith(QStringLiteral("Failed to start upload: ")).isEmpty());
}

}  // namespace
}  // namespace lumaris::app::testing
