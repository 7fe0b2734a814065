/*
 * Drives the host's file service with JSON requests from the viewer's end of a channel and checks
 * both the answers and the resulting files on disk. Create, rename and delete send no answer, so
 * the tests follow them with a listing: requests are handled in the order they were sent, and once
 * the listing is answered the earlier ones are done. Answers are picked out by request or transfer
 * id, since the fixture keeps each message it has received during a test.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "event_wait.hpp"
#include "host_file_channel_fixture.hpp"
#include "qt_printers.hpp"

// Listing and the changes without an answer over a real file channel, and which channel is heard.
namespace lumaris::app::testing {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the fixture and only gives these tests a suite name; each test gets its own
// fresh home and outside folders from SetUp.
class HostFileBrowsingTest : public HostFileChannelFixture {};

// Keeps the order of the listing, which the tests compare. The message must have "entries",
// because reading a missing key of a const json is not allowed.
std::vector<std::string> names(const nlohmann::json& listing) {
    std::vector<std::string> found;
    for (const auto& entry : listing["entries"]) found.push_back(entry["name"]);
    return found;
}

// The expected order ignores case: a comparison by character code would put "Banana" before
// "apple". The link leads to a directory but stands among the files, because it is listed as what
// it is and not as what it leads to.
TEST_F(HostFileBrowsingTest, ListsHomeByDefaultDirectoriesFirstWithoutFollowingLinks) {
    fs::create_directories(home() + "/zeta");
    fs::create_directories(home() + "/Alpha");
    std::ofstream(home() + "/cherry") << "ccc";
    std::ofstream(home() + "/apple") << "a";
    std::ofstream(home() + "/Banana") << "bb";
    fs::create_directory_symlink(outside(), home() + "/link");

    // A request without a path and one with an empty path both list the home directory.
    for (const auto& request : {nlohmann::json{{"type", "list_directory"}, {"request_id", "r1"}},
                                nlohmann::json{{"type", "list_directory"}, {"request_id", "r2"}, {"path", ""}}}) {
        send(request);
        const auto answer =
            awaitMessage([&](const nlohmann::json& m) { return m["request_id"] == request["request_id"]; });
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["type"], "list_response");
        EXPECT_EQ((*answer)["path"], home());
        EXPECT_EQ(names(*answer), (std::vector<std::string>{"Alpha", "zeta", "apple", "Banana", "cherry", "link"}));
        const auto& banana = (*answer)["entries"][3];
        EXPECT_EQ(banana["path"], home() + "/Banana");
        EXPECT_EQ(banana["is_directory"], false);
        EXPECT_EQ(banana["size"], 2);
        // An ISO date such as 2024-01-31 takes ten characters, so the T before the time is at
        // index 10.
        EXPECT_TRUE(banana["modified_time"].get<std::string>().find('T') == 10) << banana;
        EXPECT_EQ((*answer)["entries"][5]["is_directory"], false);
    }

    struct Case {
        std::string path;
        std::string error;
    };
    // The link is refused although its target exists, and "zeta" although home has such a folder,
    // since a path must be absolute. The error repeats the path as it was sent, with the ".."
    // still in it.
    const std::vector<Case> cases = {
        {home() + "/missing", "Directory not found: " + home() + "/missing"},
        {home() + "/apple", "Directory not found: " + home() + "/apple"},
        {home() + "/link", "Directory not found: " + home() + "/link"},
        {home() + "/../outside",
         "Failed to list directory: FileSystemException: Path is outside the home directory, path = '" + home() +
             "/../outside'"},
        {"/etc", "Failed to list directory: FileSystemException: Path is outside the home directory, path = '/etc'"},
        {"zeta", "Failed to list directory: FileSystemException: Path is not absolute, path = 'zeta'"},
    };
    for (const auto& [path, error] : cases) {
        const auto answer = list(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ((*answer)["type"], "error") << path;
        EXPECT_EQ((*answer)["error"], error);
    }
}

// Valid and forbidden changes are mixed, and one listing at the end judges them together. That "a"
// alone is left shows that the link was removed, that home itself survived its recursive delete,
// and that "a" was not moved out.
TEST_F(HostFileBrowsingTest, CreatesDeletesAndRenamesInsideHomeOnly) {
    std::ofstream(outside() + "/secret") << "secret";
    fs::create_symlink(outside() + "/secret", home() + "/secret-link");
    // Neither "a" nor "b" exists yet, so creating "a/b" must make the parent as well.
    send({{"type", "create_directory"}, {"path", home() + "/a/b"}});
    send({{"type", "rename"}, {"old_path", home() + "/a/b"}, {"new_path", home() + "/a/c"}});
    // Deleting a link removes the link and not its target, which is why the secret outside is
    // expected to be there still.
    send({{"type", "delete"}, {"path", home() + "/secret-link"}});
    send({{"type", "delete"}, {"path", home()}, {"recursive", true}});
    send({{"type", "create_directory"}, {"path", outside() + "/planted"}});
    send({{"type", "delete"}, {"path", outside() + "/secret"}});
    send({{"type", "rename"}, {"old_path", home() + "/a"}, {"new_path", outside() + "/a"}});
    // A path that is not a string must change nothing and must not keep the next request from
    // being served.
    send({{"type", "delete"}, {"path", 5}});
    const auto listing = list(home());
    ASSERT_TRUE(listing);
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(fs::is_directory(home() + "/a/c"));
    EXPECT_TRUE(fs::exists(outside() + "/secret"));
    EXPECT_FALSE(fs::exists(outside() + "/planted"));
    EXPECT_FALSE(fs::exists(outside() + "/a"));

    send({{"type", "delete"}, {"path", home() + "/a"}, {"recursive", true}});
    EXPECT_TRUE(names(*list(home())).empty());
}

// A delete says in the log what it did: what was not there, and what is neither a file nor a
// folder (a FIFO), is left alone and logged as nothing deleted, with why.
TEST_F(HostFileBrowsingTest, ADeleteThatLeavesThePathAloneSaysWhy) {
    ASSERT_EQ(::mkfifo((home() + "/pipe").c_str(), 0600), 0);
    std::ofstream(home() + "/note.txt") << "note";
    const struct {
        std::string path;
        std::string logged;
    } cases[] = {
        {home() + "/missing", "INFO Nothing deleted, no such file or folder: " + home() + "/missing"},
        {home() + "/gone/file", "INFO Nothing deleted, no such file or folder: " + home() + "/gone/file"},
        {home() + "/pipe", "INFO Nothing deleted, neither a file nor a folder: " + home() + "/pipe"},
        {home() + "/note.txt", "INFO Deleted: " + home() + "/note.txt"},
    };
    for (const auto& c : cases) {
        // The capture is made anew for each case, so it holds the lines of this delete alone. The
        // comparison is exact, which means the listing that follows must not log anything at these
        // levels.
        FileServiceRecords records;
        send({{"type", "delete"}, {"path", c.path}});
        ASSERT_TRUE(list(home()));
        EXPECT_EQ(records.lines(), QStringList{QString::fromStdString(c.logged)}) << c.path;
    }
    EXPECT_TRUE(fs::is_fifo(home() + "/pipe"));
    EXPECT_FALSE(fs::exists(home() + "/note.txt"));
}

// Five messages are sent before the listing, yet three answers are expected with it: the
// acknowledgement for an unknown transfer, the text that is not JSON and the type that is a number
// are dropped silently.
TEST_F(HostFileBrowsingTest, AnswersOnlyTheCurrentChannelAndTheFixedRequests) {
    send({{"type", "tcp_transfer_info"}});
    send({{"type", "file_peer_request"}});
    send({{"type", "download_disk_ack"}, {"transfer_id", transferId(1)}, {"written_bytes", 10}});
    ASSERT_TRUE(viewerChannel_->send(std::string_view("not json")));
    send({{"type", 3}});
    ASSERT_TRUE(list(home()));
    ASSERT_EQ(messages_.size(), 3u);
    EXPECT_EQ(messages_[0], (nlohmann::json{{"type", "tcp_transfer_info"},
                                            {"error", "Direct TCP file server is unavailable in local host mode"}}));
    EXPECT_EQ(messages_[1],
              (nlohmann::json{{"type", "file_peer_status"}, {"connection_id", "file"}, {"state", "unavailable"}}));
    // Comparing parsed objects does not see the order of keys, so the raw text is used to check
    // that "type" comes first.
    EXPECT_TRUE(texts_[0].starts_with(R"({"type":"tcp_transfer_info",)")) << texts_[0];

    // A channel that is no longer the file channel is not heard, nor answered.
    int heard = 0;
    // Counting arrivals at the host's end shows that the request came in while no file channel was
    // set. Without that wait it could arrive after the channel is set again and be answered.
    QObject::connect(hostChannel_.get(), &webrtc::DataChannel::messageReceived,
                     [&heard](const webrtc::DataChannelMessage&) { ++heard; });
    service_->setFileChannel(nullptr);
    send({{"type", "list_directory"}, {"request_id", "ignored"}});
    ASSERT_TRUE(webrtc::testing::waitUntil([&] { return heard == 1; }));
    // Calls the handler directly with the old channel, so the refusal must come from the handler
    // itself and not just from a dropped connection.
    service_->handleTextMessage(*hostChannel_, R"({"type":"list_directory","request_id":"ignored"})");
    service_->setFileChannel(hostChannel_);
    ASSERT_TRUE(list(home()));
    // The listing before this has been answered, so an answer to the ignored requests would
    // already be here. A limit of zero therefore suffices.
    EXPECT_FALSE(awaitMessage([](const nlohmann::json& m) { return m.value("request_id", "") == "ignored"; },
                              std::chrono::milliseconds(0)));
}

TEST_F(HostFileBrowsingTest, ALongListingComesInPartsThatEachFitTheChannel) {
    fs::create_directories(home() + "/many");
    std::vector<std::string> expected;
    // Each name has 44 characters and appears in its entry's name and again in its path. For 1000
    // files that is at least 88,000 bytes, more than one part may hold. The zero-padded numbers
    // make the order of creation the sorted order too.
    for (int i = 0; i < 1000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "a-rather-long-file-name-for-listing-%04d.txt", i);
        std::ofstream(home() + "/many/" + name) << "x";
        expected.push_back(name);
    }
    send({{"type", "list_directory"}, {"request_id", "long"}, {"path", home() + "/many"}});
    // A part without "more" is the last one, so waiting for it means the whole listing has
    // arrived.
    ASSERT_TRUE(awaitMessage(
        [](const nlohmann::json& m) { return m.value("request_id", "") == "long" && !m.contains("more"); }));

    // Positions are collected instead of messages, because texts_ and messages_ run in parallel
    // and the size has to be measured on the raw text.
    std::vector<std::size_t> parts;
    for (std::size_t i = 0; i < messages_.size(); ++i)
        if (messages_[i].value("request_id", "") == "long") parts.push_back(i);
    ASSERT_GE(parts.size(), 2u);
    std::vector<std::string> listed;
    for (const std::size_t i : parts) {
        const auto& part = messages_[i];
        EXPECT_LE(texts_[i].size(), 61'440u);
        EXPECT_EQ(part["type"], "list_response");
        EXPECT_EQ(part["path"], home() + "/many");
        EXPECT_EQ(part.value("more", false), i != parts.back()) << i;
        for (const auto& entry : part["entries"]) listed.push_back(entry["name"]);
    }
    EXPECT_EQ(listed, expected);
}

TEST_F(HostFileBrowsingTest, AListingTheChannelRefusesIsAnsweredWithAnError) {
    // The channel carries messages of at most 64 KiB: a request id that nearly fills the request
    // leaves its answer no room for an entry, though room for an error.
    const std::string folder = home() + "/" + std::string(200, 'd');
    fs::create_directories(folder);
    std::ofstream(folder + "/file") << "x";
    const nlohmann::json bare{{"type", "list_directory"}, {"request_id", ""}, {"path", folder}};
    // The id fills the request to exactly 65,536 bytes. The long folder name occurs once in the
    // request but twice in a listing, as its path and inside the entry's path, so the listing
    // cannot fit.
    const std::string requestId(65'536 - bare.dump().size(), 'r');
    send({{"type", "list_directory"}, {"request_id", requestId}, {"path", folder}});
    const auto answer = awaitMessage([&](const nlohmann::json& m) { return m.value("request_id", "") == requestId; });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "error");
    EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with("Failed to list directory: ")) << (*answer)["error"];
}

TEST_F(HostFileBrowsingTest, WithoutAHomeDirectoryEveryRequestIsRefused) {
    std::ofstream(outside() + "/secret") << "secret";
    for (const std::string& none : {std::string(), std::string("/"), std::string("relative/home")}) {
        // The new service replaces the one from SetUp and has no channel until it is given one,
        // hence the second call.
        service_ = std::make_unique<HostFileService>(clock_, HostFileLocations{none, none + "/Desktop"});
        service_->setFileChannel(hostChannel_);
        for (const std::string& path : {std::string(), outside()}) {
            const auto listing = list(path);
            ASSERT_TRUE(listing) << none;
            EXPECT_EQ((*listing)["type"], "error");
            EXPECT_EQ((*listing)["error"],
                      "Failed to list directory: FileSystemException: The host user has no home directory, path = '" +
                          path + "'");
        }
        // The three homes have 0, 1 and 13 characters, which gives the numbers 1, 2 and 14 here
        // and 100, 101 and 113 for the uploads. Different ids keep a round from matching an answer
        // of an earlier one.
        const std::string id = transferId(static_cast<int>(none.size()) + 1);
        send({{"type", "download_request"}, {"transfer_id", id}, {"remote_path", outside() + "/secret"}});
        const auto download = awaitTransferEnd(id);
        ASSERT_TRUE(download);
        EXPECT_EQ((*download)["type"], "transfer_error");
        const std::string upload = transferId(static_cast<int>(none.size()) + 100);
        send({{"type", "upload_start"},
              {"transfer_id", upload},
              {"file_name", "planted"},
              {"remote_path", outside()},
              {"file_size", 1}});
        EXPECT_TRUE(awaitMessage([&](const nlohmann::json& m) {
            return m["type"] == "transfer_error" && m.value("transfer_id", "") == upload &&
                   m.value("error", "").find("no home directory") != std::string::npos;
        }));
        send({{"type", "desktop_upload_start"}, {"request_id", id}, {"file_name", "planted"}, {"file_size", 1}});
        EXPECT_TRUE(awaitMessage([&](const nlohmann::json& m) {
            return m["type"] == "desktop_upload_error" && m.value("request_id", "") == id;
        }));
    }
    EXPECT_EQ(readFile(outside() + "/secret"), "secret");
    EXPECT_FALSE(fs::exists(outside() + "/planted"));
    // With an empty home or "/" the desktop folder would lie at the root of the file system, so
    // nothing may have been created there.
    EXPECT_FALSE(fs::exists("/Desktop"));
}

}  // namespace
}  // namespace lumaris::app::testing
