/*
 * Plays the viewer against a real host file service and checks the answers together with what ends
 * up on disk. An upload goes through start(), started(), sendPieces() and complete(), and tests
 * skip, reorder or repeat these steps to provoke refusals. Messages on the channel are handled in
 * order, so an answered list() shows that what was sent before it has been handled, and the disk
 * can then be inspected. The last tests go beyond the channel: one fills a tiny mounted file
 * system, the other restarts the service over a journal left by an interrupted run.
 */
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "event_wait.hpp"
#include "host_file_channel_fixture.hpp"

// Uploads over a real file channel: the temporary file beside the destination, its atomic move
// into place, and every way an upload is refused or fails.
namespace lumaris::app::testing {
namespace {

namespace fs = std::filesystem;

// Sends each step of an upload separately, so that a test can interleave uploads or leave a step
// out. None of the helpers asserts anything; an optional that comes back empty means no matching
// message arrived in time.
class HostFileUploadTest : public HostFileChannelFixture {
protected:
    // Returns without waiting for the answer, so several starts can be in flight at once. The size
    // is signed so that a test can declare a negative one.
    void start(const std::string& id, const std::string& directory, const std::string& name, std::int64_t size) {
        send({{"type", "upload_start"},
              {"transfer_id", id},
              {"file_name", name},
              {"remote_path", directory},
              {"file_size", size}});
    }

    // Returns whichever answer came first for this id. For an id that was accepted and later drew
    // an error, that is still the transfer_start.
    std::optional<nlohmann::json> started(const std::string& id) {
        return awaitMessage([&](const nlohmann::json& m) {
            return m.value("transfer_id", "") == id && (m["type"] == "transfer_start" || m["type"] == "transfer_error");
        });
    }

    // Cuts `content` into slices of `piece` bytes and sends those named in `order`, which may
    // leave gaps. Slice `index` starts at index * piece and the last may be shorter: 100,003 bytes
    // in slices of 61,440 give one full slice and one of 38,563. An index whose start lies past
    // the end of the content is not allowed, as subspan() requires an offset within the span.
    void sendPieces(const std::string& id, const std::string& content, const std::vector<std::uint32_t>& order,
                    std::size_t piece) {
        for (const std::uint32_t index : order) {
            const auto bytes = std::as_bytes(std::span(content)).subspan(index * piece);
            sendUploadChunk(id, index, bytes.first(std::min(piece, bytes.size())));
        }
    }

    // Accepts only errors that begin with "Failed to save", because the same id may already have
    // drawn another error, such as the one for a duplicate start, which says nothing about how the
    // upload ended.
    std::optional<nlohmann::json> complete(const std::string& id) {
        send({{"type", "upload_complete"}, {"transfer_id", id}});
        return awaitMessage([&](const nlohmann::json& m) {
            return m.value("transfer_id", "") == id &&
                   (m["type"] == "transfer_complete" || (m["type"] == "transfer_error" && m.contains("error") &&
                                                         m["error"].get<std::string>().starts_with("Failed to save")));
        });
    }

    // Spells out the name the host is expected to write under until the upload completes. It
    // depends only on the directory and the transfer id, so a test can look for the file, or put
    // something in its place, beforehand. `directory` must come without a trailing slash.
    std::string temporaryFor(const std::string& directory, const std::string& id) {
        return directory + "/.lumaris_upload_" + id + ".part";
    }
};

// A tmpfs of `size` at `directory`, in a mount namespace of this thread's own, so that nothing
// outside the test sees it: the file service writes uploads on this thread. Unmounted when it goes;
// `refusal` says why it could not be made.
class SmallFileSystem {
public:
    // Each step runs only if the one before succeeded, and the first failure is kept in
    // `refusal_`. A new mount namespace starts as a copy whose mounts may still share events with
    // the original, so everything is made private before the tmpfs is mounted; otherwise the mount
    // could show up outside this thread.
    SmallFileSystem(std::string directory, const std::string& size) : directory_(std::move(directory)) {
        if (::geteuid() != 0) {
            refusal_ = "mounting a small file system needs root";
        } else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refusal_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
        } else if (::mount("tmpfs", directory_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            refusal_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        }
    }
    // Unmounts only what was mounted. MNT_DETACH takes the mount out of the tree at once even if
    // something still has a file open on it, where a plain unmount would fail as busy.
    ~SmallFileSystem() {
        if (refusal_.empty()) ::umount2(directory_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty when the file system is mounted; a test must check this before it relies on the size
    // limit.
    const std::string& refusal() const { return refusal_; }

private:
    std::string directory_;
    std::string refusal_;
};

TEST_F(HostFileUploadTest, ReplacesTheDestinationOnlyWhenComplete) {
    fs::create_directories(home() + "/inbox");
    std::ofstream(home() + "/inbox/report.txt") << "old";
    const auto ownerAndGroupRead = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(home() + "/inbox/report.txt", ownerAndGroupRead);
    // 100,003 bytes, so the upload needs two pieces and can be inspected between them.
    const std::string content = std::string(100'000, 'x') + "end";

    // The same directory without and with a trailing slash; both must lead to the same temporary
    // file and the same destination.
    for (const auto& [id, directory] :
         {std::pair{transferId(1), home() + "/inbox"}, std::pair{transferId(2), home() + "/inbox/"}}) {
        start(id, directory, "report.txt", static_cast<std::int64_t>(content.size()));
        const auto answer = started(id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (nlohmann::json{{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 100'003}}));
        sendPieces(id, content, {0}, 61'440);
        list(home());  // the first chunk has been written
        EXPECT_EQ(fs::status(temporaryFor(home() + "/inbox", id)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << "private while it is written";
        // Halfway through, the destination is untouched: in the first round it still holds the 3
        // bytes of "old", in the second the whole file the first round delivered.
        EXPECT_EQ(readFile(home() + "/inbox/report.txt").size(), id == transferId(1) ? 3u : content.size());
        sendPieces(id, content, {1}, 61'440);
        const auto end = complete(id);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, (nlohmann::json{{"type", "transfer_complete"}, {"transfer_id", id}}));
        EXPECT_EQ(readFile(home() + "/inbox/report.txt"), content);
        EXPECT_EQ(fs::status(home() + "/inbox/report.txt").permissions(), ownerAndGroupRead) << "the mode it replaced";
        EXPECT_FALSE(fs::exists(temporaryFor(home() + "/inbox", id)));
    }
    EXPECT_FALSE(fs::exists(home() + "/inbox//report.txt.part"));
    EXPECT_EQ(service_->activeUploadCount(), 0u);
}

TEST_F(HostFileUploadTest, OutOfOrderChunksFailAtCompletionAndLeaveNoTemporaryFile) {
    fs::create_directories(home() + "/inbox");
    std::ofstream(home() + "/inbox/data.bin") << "original";
    const std::string content(4000, 'y');
    start(transferId(1), home() + "/inbox", "data.bin", 4000);
    ASSERT_TRUE(started(transferId(1)));
    // Index 2 is left out, so the host sees 3 where it expects 2.
    sendPieces(transferId(1), content, {0, 1, 3}, 1000);
    const auto end = complete(transferId(1));
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["error"], "Failed to save file: Bad state: Out-of-order upload chunk: expected 2, got 3");
    EXPECT_FALSE(fs::exists(temporaryFor(home() + "/inbox", transferId(1))));
    EXPECT_EQ(readFile(home() + "/inbox/data.bin"), "original");

    start(transferId(2), home() + "/inbox", "data.bin", 10);
    ASSERT_TRUE(started(transferId(2)));
    // One piece of 20 bytes against a declared size of 10.
    sendPieces(transferId(2), std::string(20, 'z'), {0}, 20);
    EXPECT_EQ((*complete(transferId(2)))["error"],
              "Failed to save file: Bad state: Upload exceeded declared file size");

    start(transferId(3), home() + "/inbox", "data.bin", 10);
    ASSERT_TRUE(started(transferId(3)));
    sendPieces(transferId(3), std::string(5, 'z'), {0}, 5);
    EXPECT_EQ((*complete(transferId(3)))["error"],
              "Failed to save file: Bad state: Incomplete upload: received 5 of 10 bytes");
    // This id was never started, so completing it must be answered with an error rather than
    // silence.
    EXPECT_EQ((*complete(transferId(4)))["error"], "Failed to save file: Bad state: Unknown upload transfer");
    EXPECT_EQ(readFile(home() + "/inbox/data.bin"), "original");
    // Only data.bin is left, so none of the failed uploads kept a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(home() + "/inbox"), fs::directory_iterator()), 1);
}

// The temporary name follows from the transfer id, so a link can be waiting there before the
// upload starts. Writing through it would change a file outside the home directory, and moving the
// link into place would leave a link as the destination; both are checked.
TEST_F(HostFileUploadTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
    std::ofstream(outside() + "/victim") << "keep me";
    fs::create_symlink(outside() + "/victim", temporaryFor(home(), transferId(1)));
    start(transferId(1), home(), "upload.txt", 5);
    ASSERT_EQ((*started(transferId(1)))["type"], "transfer_start");
    sendPieces(transferId(1), "hello", {0}, 5);
    ASSERT_EQ((*complete(transferId(1)))["type"], "transfer_complete");
    EXPECT_EQ(readFile(outside() + "/victim"), "keep me");
    EXPECT_EQ(readFile(home() + "/upload.txt"), "hello");
    EXPECT_FALSE(fs::is_symlink(home() + "/upload.txt"));
}

TEST_F(HostFileUploadTest, AFailedMoveIntoPlaceKeepsWhatWasThere) {
    // A file cannot be renamed over a directory, so the start is accepted and the bytes arrive,
    // and only the final move fails.
    fs::create_directories(home() + "/taken/inside");
    start(transferId(1), home(), "taken", 3);
    ASSERT_EQ((*started(transferId(1)))["type"], "transfer_start");
    sendPieces(transferId(1), "abc", {0}, 3);
    const auto end = complete(transferId(1));
    ASSERT_TRUE(end);
    EXPECT_TRUE((*end)["error"].get<std::string>().starts_with("Failed to save file: FileSystemException: ")) << *end;
    EXPECT_TRUE(fs::is_directory(home() + "/taken/inside"));
    EXPECT_FALSE(fs::exists(temporaryFor(home(), transferId(1))));
}

TEST_F(HostFileUploadTest, StartsThatAreInvalidOrOutsideHomeAreRefused) {
    fs::create_directory_symlink(outside(), home() + "/dir-out");
    const std::string invalid = "Invalid transfer id, file name, path, or file size";
    struct Case {
        std::string name;
        std::string directory;
        std::int64_t size;
        std::string error;
    };
    // The first eight break the rules for names, paths or sizes and share one message; the largest
    // size is one byte above 2^44. The other four are well formed but lead nowhere acceptable.
    // dir-out is a link to a directory that does exist, yet it is answered like a missing one.
    const std::vector<Case> cases = {
        {".", home(), 1, invalid},
        {"..", home(), 1, invalid},
        {"a/b", home(), 1, invalid},
        {"a\\b", home(), 1, invalid},
        {"", home(), 1, invalid},
        {"f", "relative/dir", 1, invalid},
        {"f", home(), -1, invalid},
        {"f", home(), (std::int64_t{1} << 44) + 1, invalid},
        {"f", home() + "/missing", 1,
         "FileSystemException: Destination directory does not exist, path = '" + home() + "/missing'"},
        {"f", home() + "/dir-out", 1,
         "FileSystemException: Destination directory does not exist, path = '" + home() + "/dir-out'"},
        {"f", home() + "/..", 1,
         "FileSystemException: Path is outside the home directory, path = '" + home() + "/../f'"},
        {"f", outside(), 1, "FileSystemException: Path is outside the home directory, path = '" + outside() + "/f'"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        start(transferId(static_cast<int>(i) + 1), cases[i].directory, cases[i].name, cases[i].size);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto answer = started(transferId(static_cast<int>(i) + 1));
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ((*answer)["type"], "transfer_error") << i;
        EXPECT_EQ((*answer)["error"], cases[i].error) << i;
    }
    // A size given as a string gets no answer at all. Since list() is answered after it, a reply
    // would already be here, and a wait of zero is enough to show there is none.
    send({{"type", "upload_start"},
          {"transfer_id", transferId(50)},
          {"file_name", "f"},
          {"remote_path", home()},
          {"file_size", "1"}});
    ASSERT_TRUE(list(home()));
    EXPECT_FALSE(awaitMessage([&](const nlohmann::json& m) { return m.value("transfer_id", "") == transferId(50); },
                              std::chrono::milliseconds(0)));
    // Without an id the refusal carries a null transfer_id. It is sent last because value() uses
    // its default only for an absent key and throws on a null, which would break the lookups by id
    // above.
    send({{"type", "upload_start"}, {"file_name", "f"}, {"remote_path", home()}, {"file_size", 1}});
    EXPECT_TRUE(awaitMessage(
        [](const nlohmann::json& m) { return m["type"] == "transfer_error" && m["transfer_id"].is_null(); }));
    EXPECT_TRUE(fs::is_empty(outside()));
}

// Four uploads are left open while a second start for id 1 and a fifth upload arrive. Both must be
// refused, and the four must still complete with their own content.
TEST_F(HostFileUploadTest, DuplicateAndFifthUploadsAreRefusedWithoutDisturbingTheOthers) {
    for (int i = 1; i <= 4; ++i) start(transferId(i), home(), "file" + std::to_string(i), 2);
    start(transferId(1), home(), "again", 2);
    start(transferId(5), home(), "file5", 2);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ((*started(transferId(i)))["type"], "transfer_start");
    const auto fifth = started(transferId(5));
    ASSERT_TRUE(fifth);
    EXPECT_EQ((*fifth)["error"], "Bad state: Too many active uploads");
    // Asks for the error by type, since started() would return the earlier transfer_start of the
    // same id.
    const auto duplicate = awaitMessage(
        [&](const nlohmann::json& m) { return m["type"] == "transfer_error" && m["transfer_id"] == transferId(1); });
    ASSERT_TRUE(duplicate);
    EXPECT_EQ((*duplicate)["error"], "Bad state: Duplicate upload transfer");

    for (int i = 1; i <= 4; ++i) {
        sendPieces(transferId(i), "ok", {0}, 2);
        EXPECT_EQ((*complete(transferId(i)))["type"], "transfer_complete") << i;
        EXPECT_EQ(readFile(home() + "/file" + std::to_string(i)), "ok");
    }
    EXPECT_FALSE(fs::exists(home() + "/again"));
    EXPECT_FALSE(fs::exists(home() + "/file5"));
}

TEST_F(HostFileUploadTest, CancelledUploadsDropTheirTemporaryFileAndLaterChunks) {
    start(transferId(1), home(), "gone.txt", 10);
    ASSERT_EQ((*started(transferId(1)))["type"], "transfer_start");
    sendPieces(transferId(1), "01234", {0}, 5);
    send({{"type", "cancel_transfer"}, {"transfer_id", transferId(1)}});
    // Sends "56789", the rest of the file, after the cancel; it must not bring the temporary file
    // back.
    sendPieces(transferId(1), "0123456789", {1}, 5);
    list(home());
    EXPECT_FALSE(fs::exists(temporaryFor(home(), transferId(1))));
    EXPECT_EQ((*complete(transferId(1)))["error"], "Failed to save file: Bad state: Unknown upload transfer");
    EXPECT_FALSE(fs::exists(home() + "/gone.txt"));
}

TEST_F(HostFileUploadTest, DesktopAndEmptyUploads) {
    // Desktop uploads have their own message types and name the transfer by request_id, but their
    // chunks travel like those of other uploads, under that same id.
    send({{"type", "desktop_upload_start"},
          {"request_id", transferId(1)},
          {"file_name", "photo.png"},
          {"file_size", 4}});
    const auto ready = awaitMessage([](const nlohmann::json& m) { return m["type"] == "desktop_upload_ready"; });
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (nlohmann::json{{"type", "desktop_upload_ready"}, {"request_id", transferId(1)}}));
    sendPieces(transferId(1), "\x89PNG", {0}, 4);
    send({{"type", "desktop_upload_done"}, {"request_id", transferId(1)}, {"total_size", 4}});
    const auto done = awaitMessage([](const nlohmann::json& m) { return m["type"] == "desktop_upload_complete"; });
    ASSERT_TRUE(done);
    EXPECT_EQ(readFile(home() + "/Desktop/photo.png"), "\x89PNG");
    // A file created here in the ordinary way shows which mode the process gives new files; the
    // upload must end with that mode rather than the private one it has while being written.
    std::ofstream(home() + "/made-here.txt") << "";
    EXPECT_EQ(fs::status(home() + "/Desktop/photo.png").permissions(),
              fs::status(home() + "/made-here.txt").permissions())
        << "an uploaded file is not kept private";

    send({{"type", "desktop_upload_start"}, {"request_id", transferId(2)}, {"file_name", ".."}, {"file_size", 4}});
    const auto refused = awaitMessage([](const nlohmann::json& m) { return m["type"] == "desktop_upload_error"; });
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], "Invalid transfer id, file name, or file size");

    // With a declared size of 0, completion follows the start directly without any chunk.
    start(transferId(3), home(), "empty.txt", 0);
    ASSERT_EQ((*started(transferId(3)))["type"], "transfer_start");
    ASSERT_EQ((*complete(transferId(3)))["type"], "transfer_complete");
    EXPECT_TRUE(fs::is_regular_file(home() + "/empty.txt"));
    EXPECT_EQ(fs::file_size(home() + "/empty.txt"), 0u);
}

// The viewer streams an upload without waiting for answers: a full disk must stop it at the first
// write that fails, not after every byte was sent for nothing.
TEST_F(HostFileUploadTest, AFullDiskIsAnsweredAtTheFirstFailedWrite) {
    // Far more than the 5 MiB file system holds: 1,092 full pieces and a last one of 16,384 bytes.
    // The disk is full after about 85 pieces, so most of the file is still unsent when the write
    // fails.
    constexpr std::int64_t kSize = 64 * 1024 * 1024;
    constexpr std::size_t kPiece = 61'440;
    // Limits what waits in the viewer's own send buffer. Without it the loop could queue the whole
    // file before the host's error had a chance to arrive.
    constexpr std::uint64_t kQueued = 1024 * 1024;
    struct Case {
        std::string directory;
        bool toDesktop;
    };
    for (const auto& [directory, toDesktop] : {Case{home() + "/small", false}, Case{home() + "/Desktop", true}}) {
        SCOPED_TRACE(directory);
        fs::create_directories(directory);
        const SmallFileSystem full(directory, "5m");
        // Skips the whole test, not just this round, for instance when it does not run as root.
        if (!full.refusal().empty()) GTEST_SKIP() << full.refusal();
        const std::string id = transferId(toDesktop ? 2 : 1);
        if (toDesktop) {
            send(
                {{"type", "desktop_upload_start"}, {"request_id", id}, {"file_name", "big.bin"}, {"file_size", kSize}});
            ASSERT_TRUE(awaitMessage([&](const nlohmann::json& m) { return m["type"] == "desktop_upload_ready"; }));
        } else {
            start(id, directory, "big.bin", kSize);
            ASSERT_EQ((*started(id))["type"], "transfer_start");
        }

        // A limit of zero makes this a poll of what has arrived so far, so the sending loop does
        // not stall on it.
        const auto failure = [&] {
            return awaitMessage(
                [&](const nlohmann::json& m) {
                    return m.value(toDesktop ? "request_id" : "transfer_id", "") == id &&
                           m["type"] == (toDesktop ? "desktop_upload_error" : "transfer_error");
                },
                std::chrono::milliseconds(0));
        };
        const std::string piece(kPiece, 'u');
        std::int64_t sent = 0;
        std::optional<nlohmann::json> answer;
        // Ends at the first failure answer or when everything is sent. In the second case `answer`
        // stays empty and the assertion below fails.
        for (std::uint32_t index = 0; sent < kSize && !(answer = failure()); ++index) {
            const auto bytes = std::as_bytes(std::span(piece)).first(std::min<std::size_t>(kPiece, kSize - sent));
            sendUploadChunk(id, index, bytes);
            sent += static_cast<std::int64_t>(bytes.size());
            webrtc::testing::waitUntil([&] { return viewerChannel_->bufferedAmount() < kQueued; });
        }
        ASSERT_TRUE(answer) << "all " << sent << " bytes were sent without an answer";
        // Leaves room above the 5 MiB for pieces already on their way when the write failed, yet
        // stays well below the full 64 MiB.
        EXPECT_LT(sent, 16 * 1024 * 1024);
        const std::string reason = "FileSystemException: Cannot write to file, path = '" + directory +
                                   "/.lumaris_upload_" + id + ".part' (OS Error: No space left on device, errno = 28)";
        EXPECT_EQ((*answer)["error"], toDesktop ? reason : "Failed to save file: " + reason);
        EXPECT_TRUE(fs::is_empty(directory)) << "the space is given back at once";

        // A viewer may finish its side before it has seen the error. This late message must
        // neither revive the upload nor leave a file behind.
        send(toDesktop ? nlohmann::json{{"type", "desktop_upload_done"}, {"request_id", id}, {"total_size", kSize}}
                       : nlohmann::json{{"type", "upload_complete"}, {"transfer_id", id}});
        list(home());
        EXPECT_EQ(service_->activeUploadCount(), 0u);
        EXPECT_TRUE(fs::is_empty(directory));
    }
}

TEST_F(HostFileUploadTest, TheNextStartRemovesTheFilesOfUploadsACrashCutShort) {
    const std::string journal = base_.path().toStdString() + "/profile/host_uploads_in_progress";
    // Replaces the fixture's service with one that also gets a journal path, and attaches the
    // channel to it, as a new service has none.
    const auto startService = [&] {
        service_ = std::make_unique<HostFileService>(clock_, HostFileLocations{home(), home() + "/Desktop", journal});
        service_->setFileChannel(hostChannel_);
    };
    startService();
    fs::create_directories(home() + "/inbox");
    start(transferId(1), home() + "/inbox", "a.bin", 10);
    start(transferId(2), home(), "b.bin", 10);
    ASSERT_EQ((*started(transferId(1)))["type"], "transfer_start");
    ASSERT_EQ((*started(transferId(2)))["type"], "transfer_start");
    const std::string first = temporaryFor(home() + "/inbox", transferId(1));
    const std::string second = temporaryFor(home(), transferId(2));
    // Waits until the journal names both temporary files, so that the copy taken next covers both
    // uploads.
    ASSERT_TRUE(webrtc::testing::waitUntil([&] {
        const std::string listed = readFile(journal);
        return listed.find(first) != std::string::npos && listed.find(second) != std::string::npos;
    }));

    // What a crash at this moment leaves behind: both files and the journal that lists them.
    const std::string crashed = readFile(journal);
    // An orderly end empties the journal. That has to be finished before the saved content is put
    // back, or it could wipe the state the test is recreating.
    service_.reset();
    ASSERT_TRUE(webrtc::testing::waitUntil([&] { return readFile(journal).empty(); }));
    std::ofstream(journal, std::ios::binary) << crashed;
    for (const auto& path : {first, second}) std::ofstream(path) << "half";
    // Named like an upload's temporary file but not listed in the journal. It must survive, which
    // shows that the clean-up goes by the journal and not by the name.
    const std::string someoneElses = temporaryFor(home(), transferId(3));
    std::ofstream(someoneElses) << "not ours";

    startService();
    EXPECT_TRUE(webrtc::testing::waitUntil([&] { return !fs::exists(first) && !fs::exists(second); }));
    EXPECT_TRUE(fs::exists(someoneElses));
    // Once the listed files are gone the journal must end up empty too, so that a later start has
    // nothing left to remove.
    EXPECT_TRUE(webrtc::testing::waitUntil([&] { return readFile(journal).empty(); }));
}

}  // namespace
}  // namespace lumaris::app::testing
