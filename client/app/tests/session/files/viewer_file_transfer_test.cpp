#include <QDir>

#include <nlohmann/json.hpp>

#include "await_task.hpp"
#include "session/file_transfer_paths.hpp"
#include "viewer_file_fixture.hpp"

// The viewer's listings, downloads and uploads against the host's own file service: over the
// "file-bulk" channel when the host offers no same-LAN path, and over a direct TCP connection on
// loopback when it does.
namespace lumaris::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTwentyMebibytes = 20 * 1024 * 1024;
constexpr auto kLargeTransferLimit = std::chrono::milliseconds(180s);

QStringList leftoversIn(const std::string& folder) {
    return QDir(QString::fromStdString(folder)).entryList({QStringLiteral("*.lumaris-part-*")}, QDir::Files);
}

class ViewerFileTransferTest : public ViewerFileFixture {
protected:
    void downloadAndUploadTwentyMebibytes() {
        const std::string remote = writeHostFile("media/big.bin", kTwentyMebibytes);
        const auto downloaded =
            waitWithin(viewer_->downloadFile(QString::fromStdString(remote), QString::fromStdString(localFolder())),
                       kLargeTransferLimit);
        ASSERT_TRUE(downloaded);
        ASSERT_TRUE(*downloaded) << downloaded->error().text.toStdString();
        EXPECT_EQ(sha256OfFile(localFolder() + "/big.bin"), sha256OfFile(remote));
        EXPECT_TRUE(leftoversIn(localFolder()).isEmpty());

        const std::string local = writeLocalFile("up.bin", kTwentyMebibytes);
        const auto uploaded = waitWithin(
            viewer_->uploadFile(QString::fromStdString(local), QString::fromStdString(hostHome() + "/media")),
            kLargeTransferLimit);
        ASSERT_TRUE(uploaded);
        ASSERT_TRUE(*uploaded) << uploaded->error().text.toStdString();
        EXPECT_EQ(sha256OfFile(hostHome() + "/media/up.bin"), sha256OfFile(local));

        const auto& transfers = viewer_->state().activeTransfers;
        ASSERT_EQ(transfers.size(), 2);
        for (const TransferInfo& transfer : transfers) {
            EXPECT_EQ(transfer.status, TransferStatus::Completed) << transfer.fileName.toStdString();
            EXPECT_EQ(transfer.progress, 1.0);
        }
    }
};

TEST_F(ViewerFileTransferTest, TwentyMebibytesCrossTheFileBulkChannelBothWays) {
    connect(false);
    downloadAndUploadTwentyMebibytes();
    EXPECT_GE(framesToViewer_, 342);
    EXPECT_GE(framesToHost_, 342);
    EXPECT_EQ(viewer_->state().activeTransfers.front().bytesTransferred, std::int64_t{kTwentyMebibytes});
}

TEST_F(ViewerFileTransferTest, TwentyMebibytesCrossTheSameLanConnectionBothWays) {
    connect(true);
    downloadAndUploadTwentyMebibytes();
    EXPECT_EQ(framesToViewer_, 0);
    EXPECT_EQ(framesToHost_, 0);

    const std::string note = writeLocalFile("note.txt", 1000);
    const auto onDesktop = waitWithin(viewer_->uploadFileToDesktop(QString::fromStdString(note)), 30s);
    ASSERT_TRUE(onDesktop && *onDesktop);
    EXPECT_EQ(sha256OfFile(hostHome() + "/Desktop/note.txt"), sha256OfFile(note));
    EXPECT_EQ(framesToHost_, 0);
}

TEST_F(ViewerFileTransferTest, AMissingHostFileFailsOnBothPathsAndLeavesNothingBehind) {
    connect(true);
    const auto missing = waitWithin(
        viewer_->downloadFile(QString::fromStdString(hostHome() + "/gone.bin"), QString::fromStdString(localFolder())),
        30s);
    ASSERT_TRUE(missing);
    ASSERT_FALSE(*missing);
    EXPECT_EQ(missing->error().text.toStdString(), "File not found: " + hostHome() + "/gone.bin");
    EXPECT_EQ(viewer_->state().activeTransfers.front().status, TransferStatus::Failed);
    EXPECT_TRUE(QDir(QString::fromStdString(localFolder())).isEmpty());

    const auto unsafe =
        waitWithin(viewer_->downloadFile(QStringLiteral("/srv/.."), QString::fromStdString(localFolder())), 30s);
    ASSERT_TRUE(unsafe && !*unsafe);
    EXPECT_EQ(unsafe->error().text, kUnsafeDownloadName.toString());
    EXPECT_EQ(viewer_->state().activeTransfers.size(), 1);
}

TEST_F(ViewerFileTransferTest, AnUploadSendsTheWholeLocalFileToAHostThatNamesNoSize) {
    connect(false);
    host_.reset();
    // A host that acknowledges the upload without `total_size` and offers no same-LAN path.
    std::size_t received = 0;
    QObject scriptedHost;
    QObject::connect(hostChannel_.get(), &webrtc::DataChannel::messageReceived, &scriptedHost,
                     [this, &received](const webrtc::DataChannelMessage& message) {
                         if (message.isBinary()) {
                             received += message.binary().size();
                             return;
                         }
                         const auto request = nlohmann::json::parse(message.text());
                         const std::string type = request.at("type");
                         nlohmann::json answer;
                         if (type == "tcp_transfer_info") {
                             answer = {{"type", "tcp_transfer_info"}, {"error", "unavailable"}};
                         } else if (type == "upload_start") {
                             answer = {{"type", "transfer_start"}, {"transfer_id", request.at("transfer_id")}};
                         } else if (type == "upload_complete") {
                             answer = {{"type", "transfer_complete"}, {"transfer_id", request.at("transfer_id")}};
                         } else {
                             return;
                         }
                         (void)hostChannel_->send(std::string_view(answer.dump()));
                     });

    constexpr std::size_t kSize = 100'000;
    const std::string local = writeLocalFile("sized.bin", kSize);
    const auto uploaded = waitWithin(viewer_->uploadFile(QString::fromStdString(local), QStringLiteral("/srv")), 30s);
    ASSERT_TRUE(uploaded);
    ASSERT_TRUE(*uploaded) << uploaded->error().text.toStdString();
    EXPECT_EQ(framesToHost_, 2);
    EXPECT_GT(received, kSize);
    const TransferInfo& transfer = viewer_->state().activeTransfers.front();
    EXPECT_EQ(transfer.bytesTransferred, std::int64_t{kSize});
    EXPECT_EQ(transfer.totalBytes, std::int64_t{kSize});
}

TEST_F(ViewerFileTransferTest, ListingShowsTheHostDirectoryAndAFailureInTheState) {
    connect(false);
    writeHostFile("docs/a.txt", 5);
    const auto root = waitWithin(viewer_->listDirectory(QString()), 30s);
    ASSERT_TRUE(root && *root);
    ASSERT_EQ((*root)->size(), 1);
    EXPECT_EQ((*root)->front().name, QStringLiteral("docs"));
    EXPECT_TRUE((*root)->front().isDirectory);
    EXPECT_EQ(viewer_->state().currentPath.toStdString(), hostHome());

    const auto missing = waitWithin(viewer_->listDirectory(QString::fromStdString(hostHome() + "/none")), 30s);
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ(viewer_->state().error.value_or(QString()).toStdString(), "Directory not found: " + hostHome() + "/none");
    EXPECT_FALSE(viewer_->state().isLoading);
    EXPECT_EQ(viewer_->state().currentPath.toStdString(), hostHome());
}

}  // namespace
}  // namespace lumaris::app::testing
