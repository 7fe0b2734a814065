#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "event_wait.hpp"
#include "fake_clock.hpp"
#include "host/host_file_download.hpp"
#include "host_file_channel_fixture.hpp"

// Downloads over a real file channel: pieces, flow control with several at once, the window of
// what the viewer has not yet written, cancelling, the paths that are refused, and files that
// change while they are read.
namespace lumaris::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostFileDownloadTest : public HostFileChannelFixture {
protected:
    // A window of null leaves the key out.
    void request(const std::string& id, const std::string& path, const nlohmann::json& window = 67'108'864) {
        nlohmann::json message{
            {"type", "download_request"}, {"transfer_id", id}, {"remote_path", path}, {"local_path", "/viewer/file"}};
        if (!window.is_null()) message["disk_ack_window_bytes"] = window;
        send(message);
    }
    void acknowledge(const std::string& id, const nlohmann::json& written) {
        send({{"type", "download_disk_ack"}, {"transfer_id", id}, {"written_bytes", written}});
    }
    std::size_t pieces(const std::string& id) { return downloads_[id].pieceSizes.size(); }
    // `id` received exactly `count` pieces and no more came meanwhile.
    void expectHeldAt(const std::string& id, std::size_t count) {
        ASSERT_TRUE(webrtc::testing::waitUntil([&] { return pieces(id) >= count; })) << pieces(id);
        EXPECT_FALSE(webrtc::testing::waitUntil([&] { return pieces(id) > count; }, 300ms)) << pieces(id);
        EXPECT_FALSE(awaitTransferEnd(id, 0ms));
    }

    // The transfer_start of `id` came first and its bytes are the file's.
    void expectDelivered(const std::string& id, const std::string& path) {
        const auto start = awaitMessage(
            [&](const nlohmann::json& m) { return m["type"] == "transfer_start" && m["transfer_id"] == id; });
        ASSERT_TRUE(start) << id;
        const std::string content = readFile(path);
        EXPECT_EQ((*start)["total_size"], content.size());
        EXPECT_EQ(downloads_[id].bytes.size(), content.size()) << id;
        EXPECT_EQ(sha256(downloads_[id].bytes), sha256(content)) << id;
    }

    static constexpr auto kLargeLimit = std::chrono::milliseconds(180s);
    // For a service that the test replaces with one on this clock; it outlives the service.
    FakeClock drivenClock_;
};

// Writes `bytes` over the file at `at` in place, as an editor that saves into the same file does.
void overwrite(const std::string& path, std::size_t at, const std::string& bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    file << bytes;
}

// A file last changed a while ago, so that a change now gets another modification time.
void ageFile(const std::string& path) {
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
}

TEST(HostDownloadFileTest, AFileChangedBetweenTwoReadsFailsTheSecond) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const std::string home = base.path().toStdString();
    const std::string path = home + "/file.bin";
    struct Case {
        std::string change;
        std::function<void()> apply;
    };
    const std::vector<Case> cases = {
        {"unchanged", [] {}},
        {"rewritten in place", [&] { overwrite(path, 0, std::string(8, 'n')); }},
        {"appended to", [&] { std::ofstream(path, std::ios::app) << "more"; }},
        {"cut short", [&] { fs::resize_file(path, 4); }},
    };
    for (const auto& [change, apply] : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8, 'o');
        ageFile(path);
        const HostFileRoot root(home);
        auto file = openHostDownloadFile(root, *root.resolve(path));
        ASSERT_TRUE(file && *file) << change;
        std::vector<std::byte> block(4);
        ASSERT_TRUE(readHostDownloadFile(**file, block, 0, path)) << change;
        apply();
        const auto second = readHostDownloadFile(**file, block, 4, path);
        if (change == "unchanged") {
            EXPECT_TRUE(second) << second.error().message();
            continue;
        }
        ASSERT_FALSE(second) << change;
        EXPECT_EQ(second.error().message(),
                  "FileSystemException: File changed while it was read, path = '" + path + "'")
            << change;
    }
}

TEST_F(HostFileDownloadTest, EmptyAndSmallFilesArriveInTheirPieces) {
    const std::string empty = writeFile("empty.bin", 0);
    const std::string small = writeFile("docs/small.bin", 150'000);
    request(transferId(1), empty);
    request(transferId(2), small);

    const auto emptyEnd = awaitTransferEnd(transferId(1));
    ASSERT_TRUE(emptyEnd);
    EXPECT_EQ((*emptyEnd)["type"], "transfer_complete");
    EXPECT_FALSE(downloads_.contains(transferId(1)));
    expectDelivered(transferId(1), empty);

    const auto smallEnd = awaitTransferEnd(transferId(2));
    ASSERT_TRUE(smallEnd);
    EXPECT_EQ((*smallEnd)["type"], "transfer_complete");
    EXPECT_EQ(downloads_[transferId(2)].pieceSizes, (std::vector<std::size_t>{61'440, 61'440, 27'120}));
    EXPECT_EQ(downloads_[transferId(2)].indexes, (std::vector<std::uint32_t>{0, 1, 2}));
    expectDelivered(transferId(2), small);
    EXPECT_EQ(service_->activeDownloadCount(), 0u);
}

TEST_F(HostFileDownloadTest, FourRunAtOnceAndAFifthIsRefused) {
    std::vector<std::string> paths;
    for (int i = 1; i <= 4; ++i) {
        paths.push_back(writeFile("large" + std::to_string(i) + ".bin", 3'000'000 + i, i));
        request(transferId(i), paths.back());
    }
    request(transferId(5), writeFile("fifth.bin", 10));
    request(transferId(1), paths.front());

    const auto refused = awaitTransferEnd(transferId(5));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (nlohmann::json{{"type", "transfer_error"},
                                        {"transfer_id", transferId(5)},
                                        {"error", "Too many active or duplicate downloads"}}));
    const auto duplicate = awaitTransferEnd(transferId(1));
    ASSERT_TRUE(duplicate);
    EXPECT_EQ((*duplicate)["error"], "Too many active or duplicate downloads");
    for (int i = 1; i <= 4; ++i) {
        const auto end = awaitMessage(
            [&](const nlohmann::json& m) {
                return m["type"] == "transfer_complete" && m["transfer_id"] == transferId(i);
            },
            kLargeLimit);
        ASSERT_TRUE(end) << i;
        expectDelivered(transferId(i), paths[i - 1]);
    }
    EXPECT_FALSE(downloads_.contains(transferId(5)));
}

// Large downloads keep the shared send buffer filled: a small one that ends meanwhile must not
// wait for the buffer to empty before it reports completion.
TEST_F(HostFileDownloadTest, ASmallDownloadCompletesWhileLargeOnesKeepTheBufferFull) {
    std::vector<std::string> paths;
    for (int i = 1; i <= 3; ++i) {
        paths.push_back(writeFile("large" + std::to_string(i) + ".bin", 8'000'000, i));
        request(transferId(i), paths.back());
    }
    const std::string small = writeFile("small.txt", 1000);
    request(transferId(9), small);

    const auto smallEnd = awaitTransferEnd(transferId(9), kLargeLimit);
    ASSERT_TRUE(smallEnd);
    EXPECT_EQ((*smallEnd)["type"], "transfer_complete");
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(awaitTransferEnd(transferId(i), 0ms)) << "large download " << i;
    expectDelivered(transferId(9), small);

    paths.push_back(writeFile("large4.bin", 8'000'000, 4));
    request(transferId(4), paths.back());
    for (int i = 1; i <= 4; ++i) {
        const auto end = awaitTransferEnd(transferId(i), kLargeLimit);
        ASSERT_TRUE(end) << i;
        EXPECT_EQ((*end)["type"], "transfer_complete") << (*end).dump();
        expectDelivered(transferId(i), paths[i - 1]);
    }
}

TEST_F(HostFileDownloadTest, CancelEndsTheDownloadWithAnError) {
    const std::string path = writeFile("large.bin", 64'000'000);
    request(transferId(1), path);
    ASSERT_TRUE(webrtc::testing::waitUntil([&] { return !downloads_[transferId(1)].bytes.empty(); }));
    send({{"type", "cancel_transfer"}, {"transfer_id", transferId(1)}});

    const auto end = awaitTransferEnd(transferId(1), kLargeLimit);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (nlohmann::json{{"type", "transfer_error"},
                                    {"transfer_id", transferId(1)},
                                    {"error", "Download failed: Bad state: Transfer cancelled"}}));
    EXPECT_LT(downloads_[transferId(1)].bytes.size(), 64'000'000u);
    EXPECT_EQ(service_->activeDownloadCount(), 0u);
}

// Downloads against windows that are missing, not positive or too small, and acknowledgements that
// cannot be read: the sender holds back what lies past the window, taken as at least 1 MiB, until
// an acknowledgement moves it.
TEST_F(HostFileDownloadTest, TheSenderHoldsBackWhatLiesBeyondTheViewersWindow) {
    // Larger than the least window and a piece.
    const std::string unboundedPath = writeFile("unbounded.bin", 1'200'000);
    int number = 0;
    for (const nlohmann::json& unbounded :
         {nlohmann::json(), nlohmann::json(0), nlohmann::json(-5), nlohmann::json("67108864")}) {
        request(transferId(++number), unboundedPath, unbounded);
        const auto end = awaitTransferEnd(transferId(number));
        ASSERT_TRUE(end) << unbounded;
        EXPECT_EQ((*end)["type"], "transfer_complete") << unbounded;
        expectDelivered(transferId(number), unboundedPath);
    }

    constexpr std::size_t kSize = 3 * 1'048'576;
    const std::string path = writeFile("window.bin", kSize);

    // A window of one byte is taken as 1 MiB, in which 17 pieces fit.
    const std::string id = transferId(++number);
    request(id, path, 1);
    expectHeldAt(id, 17);
    for (const nlohmann::json& malformed : {nlohmann::json("3145728"), nlohmann::json(-1), nlohmann::json(3e6)})
        acknowledge(id, malformed);
    ASSERT_TRUE(list(home()));
    expectHeldAt(id, 17);
    acknowledge(id, 17 * 61'440);
    expectHeldAt(id, 34);
    // A later, lower acknowledgement takes nothing back.
    acknowledge(id, 34 * 61'440);
    acknowledge(id, 1000);
    expectHeldAt(id, 51);
    acknowledge(id, kSize);
    const auto end = awaitTransferEnd(id);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["type"], "transfer_complete");
    expectDelivered(id, path);

    // A download whose channel is no longer the file channel can hear no acknowledgement: it goes on
    // unheld.
    const std::string orphan = transferId(++number);
    request(orphan, path, 1);
    expectHeldAt(orphan, 17);
    service_->setFileChannel(nullptr);
    ASSERT_TRUE(awaitTransferEnd(orphan));
    expectDelivered(orphan, path);
}

// The sender reads ahead of the viewer by at most the channel's buffer, so a file rewritten once the
// first bytes arrived is read in part after the change.
TEST_F(HostFileDownloadTest, AFileRewrittenDuringItsDownloadFailsInsteadOfArrivingTorn) {
    constexpr std::size_t kSize = 16 * 1024 * 1024;
    const std::string path = writeFile("large.bin", kSize, 1);
    ageFile(path);
    request(transferId(1), path);
    ASSERT_TRUE(webrtc::testing::waitUntil([&] { return !downloads_[transferId(1)].bytes.empty(); }));
    overwrite(path, 0, readFile(writeFile("new.bin", kSize, 2)));

    const auto end = awaitTransferEnd(transferId(1), kLargeLimit);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (nlohmann::json{{"type", "transfer_error"},
                                    {"transfer_id", transferId(1)},
                                    {"error",
                                     "Download failed: FileSystemException: File changed while it was read, "
                                     "path = '" +
                                         path + "'"}}));
    EXPECT_LT(downloads_[transferId(1)].bytes.size(), kSize);
    EXPECT_EQ(service_->activeDownloadCount(), 0u);
}

TEST_F(HostFileDownloadTest, PathsThatAreNotPlainFilesInsideHomeAreRefused) {
    writeFile("docs/file.txt", 10);
    std::ofstream(outside() + "/secret") << "secret";
    fs::create_symlink(outside() + "/secret", home() + "/link-out");
    fs::create_directory_symlink(outside(), home() + "/dir-out");
    struct Case {
        std::string id;
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not-a-uuid", home() + "/docs/file.txt", "Invalid transfer id or path"},
        {transferId(1), "docs/file.txt", "Invalid transfer id or path"},
        {transferId(2), home() + "/missing.txt", "File not found: " + home() + "/missing.txt"},
        {transferId(3), home() + "/docs", "File not found: " + home() + "/docs"},
        {transferId(4), home() + "/link-out", "File not found: " + home() + "/link-out"},
        {transferId(5), home() + "/dir-out/secret", "File not found: " + home() + "/dir-out/secret"},
        {transferId(6), home() + "/../outside/secret",
         "Download failed: FileSystemException: Path is outside the home directory, path = '" + home() +
             "/../outside/secret'"},
        {transferId(7), outside() + "/secret",
         "Download failed: FileSystemException: Path is outside the home directory, path = '" + outside() + "/secret'"},
    };
    for (const auto& [id, path, error] : cases) request(id, path);
    for (const auto& [id, path, error] : cases) {
        const auto end = awaitTransferEnd(id);
        ASSERT_TRUE(end) << path;
        EXPECT_EQ(*end, (nlohmann::json{{"type", "transfer_error"}, {"transfer_id", id}, {"error", error}})) << path;
    }
    EXPECT_TRUE(downloads_.empty());
}

// A viewer that offers a window and then acknowledges nothing holds a download for two minutes
// of the host's clock, and a cancel ends a held download at once.
TEST_F(HostFileDownloadTest, AHeldDownloadFailsAfterTwoMinutesWithoutAcknowledgementOrWhenCancelled) {
    service_ = std::make_unique<HostFileService>(drivenClock_, HostFileLocations{home(), home() + "/Desktop"});
    service_->setFileChannel(hostChannel_);
    const std::string path = writeFile("held.bin", 3 * 1'048'576);
    request(transferId(1), path, 1'048'576);
    request(transferId(2), path, 1'048'576);
    expectHeldAt(transferId(1), 17);
    expectHeldAt(transferId(2), 17);

    send({{"type", "cancel_transfer"}, {"transfer_id", transferId(2)}});
    const auto cancelled = awaitTransferEnd(transferId(2));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["error"], "Download failed: Bad state: Transfer cancelled");

    drivenClock_.advance(100s);
    acknowledge(transferId(1), 17 * 61'440);
    ASSERT_TRUE(list(home()));
    drivenClock_.advance(5ms);
    expectHeldAt(transferId(1), 34);
    drivenClock_.advance(kDownloadAcknowledgementLimit);
    EXPECT_FALSE(awaitTransferEnd(transferId(1), 300ms)) << "an acknowledgement starts the time again";
    drivenClock_.advance(10ms);
    const auto end = awaitTransferEnd(transferId(1));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (nlohmann::json{{"type", "transfer_error"},
                                    {"transfer_id", transferId(1)},
                                    {"error",
                                     "Download failed: TimeoutException: Viewer stopped acknowledging what it "
                                     "wrote to disk"}}));
    EXPECT_EQ(service_->activeDownloadCount(), 0u);
}

}  // namespace
}  // namespace lumaris::app::testing
