/*
 * Runs whole transfers and listings through the viewer's notifier and checks three things after
 * each: the result handed to the caller, the published state and the files on disk. Most tests let
 * the fixture's real host service answer; two play the host themselves with JSON replies on the
 * host's end of the channel. The fixture's frame counters tell which path the bytes took and how
 * far a transfer got. Where timing matters, a fake clock stands in for the viewer's time or the
 * disk's thread pool is held, so a test decides when progress may go on.
 */
#include <QDir>
#include <QFile>

#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "await_task.hpp"
#include "fake_clock.hpp"
#include "held_thread_pool.hpp"
#include "session/file_transfer_paths.hpp"
#include "task_probe.hpp"
#include "viewer_file_fixture.hpp"
#include "warning_capture.hpp"

// The viewer's listings, downloads and uploads against the host's own file service: over the
// "file-bulk" channel when the host offers no same-LAN path, and over a direct TCP connection on
// loopback when it does.
namespace lumaris::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTwentyMebibytes = 20 * 1024 * 1024;
constexpr auto kLargeTransferLimit = std::chrono::milliseconds(180s);

// Matches partial files by their name pattern, so a finished download in the same folder is not
// counted.
QStringList leftoversIn(const std::string& folder) {
    return QDir(QString::fromStdString(folder)).entryList({QStringLiteral("*.lumaris-part-*")}, QDir::Files);
}

// The bytes this thread has read (`rchar`) or written (`wchar`) through read() and write() and
// their kin since it began.
std::uint64_t bytesMovedByThisThread(const QByteArray& counter) {
    // The kernel keeps these counters for each thread, so the path needs the thread id and not the
    // process id. Work done on pool threads stays out of the number, which is what the two tests
    // using it rely on.
    QFile io(QStringLiteral("/proc/self/task/%1/io").arg(::syscall(SYS_gettid)));
    if (!io.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith(counter + ':')) return line.mid(counter.size() + 1).trimmed().toULongLong();
    // A counter that isn't listed reads as 0, the same as a file that can't be opened.
    return 0;
}

// Asks in the order the probe allows: value() is read only once the task has settled and
// succeeded. A task that threw or was dropped and a transfer that returned an error are separate
// failures, and each gives its own text.
std::string outcomeText(const TaskProbe<FileTransferResult<void>>& probe) {
    if (!probe.settled()) return "still running";
    if (!probe.succeeded()) return probe.failure().toStdString();
    return probe.value() ? "saved" : probe.value().error().text.toStdString();
}

class ViewerFileTransferTest : public ViewerFileFixture {
protected:
    // Shared by the tests of both paths, so the same checks hold whichever way the bytes go. The
    // upload reuses the "media" folder that writeHostFile() made for the download. An ASSERT_ here
    // ends only this helper, and the calling test goes on to its own checks.
    void downloadAndUploadTwentyMebibytes() {
        const std::string remote = writeHostFile("media/big.bin", kTwentyMebibytes);
        const auto downloaded =
            waitWithin(viewer_->downloadFile(QString::fromStdString(remote), QString::fromStdString(localFolder())),
                       kLargeTransferLimit);
        // Two layers are checked: the outer one is empty when the wait brought no result in time,
        // and the inner one holds the transfer's own error. The inner one can be read only after
        // the outer one was found.
        ASSERT_TRUE(downloaded);
        ASSERT_TRUE(*downloaded) << downloaded->error().text.toStdString();
        EXPECT_EQ(sha256OfFile(localFolder() + "/big.bin"), sha256OfFile(remote));
        EXPECT_TRUE(leftoversIn(localFolder()).isEmpty());

        // The default seeds differ, 7 for host files and 11 for local ones, so the two files have
        // the same size but different bytes, and a mix-up between them would show in the digest.
        const std::string local = writeLocalFile("up.bin", kTwentyMebibytes);
        const auto uploaded = waitWithin(
            viewer_->uploadFile(QString::fromStdString(local), QString::fromStdString(hostHome() + "/media")),
            kLargeTransferLimit);
        ASSERT_TRUE(uploaded);
        ASSERT_TRUE(*uploaded) << uploaded->error().text.toStdString();
        EXPECT_EQ(sha256OfFile(hostHome() + "/media/up.bin"), sha256OfFile(local));

        // Finished transfers stay in the list, so the download and the upload are both still
        // there.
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
    // 20 MiB is 20,971,520 bytes. In pieces of 61,440 that makes 341 full ones and a last one of
    // 20,480, so 342 binary frames are the fewest that can carry the file.
    EXPECT_GE(framesToViewer_, 342);
    EXPECT_GE(framesToHost_, 342);
    // Both files have the same size, so this holds whichever of the two transfers comes first in
    // the list.
    EXPECT_EQ(viewer_->state().activeTransfers.front().bytesTransferred, std::int64_t{kTwentyMebibytes});
}

TEST_F(ViewerFileTransferTest, TwentyMebibytesCrossTheSameLanConnectionBothWays) {
    connect(true);
    downloadAndUploadTwentyMebibytes();
    // Only binary messages are counted. The two sides may still exchange JSON on the channel, but
    // no file bytes may pass there.
    EXPECT_EQ(framesToViewer_, 0);
    EXPECT_EQ(framesToHost_, 0);

    const std::string note = writeLocalFile("note.txt", 1000);
    const auto onDesktop = waitWithin(viewer_->uploadFileToDesktop(QString::fromStdString(note)), 30s);
    ASSERT_TRUE(onDesktop && *onDesktop);
    // The fixture names the Desktop folder without creating it, so the upload has to bring it into
    // being.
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
    // Stricter than looking for partial files: nothing at all may be left in the folder, not even
    // an empty file under the final name.
    EXPECT_TRUE(QDir(QString::fromStdString(localFolder())).isEmpty());

    // The last part of this path is "..", which can't serve as a local file name. The download is
    // refused before it gets an entry, so the list still holds just the earlier failure.
    const auto unsafe =
        waitWithin(viewer_->downloadFile(QStringLiteral("/srv/.."), QString::fromStdString(localFolder())), 30s);
    ASSERT_TRUE(unsafe && !*unsafe);
    EXPECT_EQ(unsafe->error().text, kUnsafeDownloadName.toString());
    EXPECT_EQ(viewer_->state().activeTransfers.size(), 1);
}

TEST_F(ViewerFileTransferTest, ListingShowsTheHostDirectoryAndAFailureInTheState) {
    connect(false);
    writeHostFile("docs/a.txt", 5);
    // An empty path stands for the host's home, and the state then shows the resolved path. Only
    // "docs" is listed, since a listing doesn't descend into a.txt's folder.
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
    // A failed listing sets the error but keeps the path of the last one that worked, so the
    // viewer still knows where it is.
    EXPECT_EQ(viewer_->state().currentPath.toStdString(), hostHome());
}

TEST_F(ViewerFileTransferTest, ADownloadPublishesItsProgressAtMostEvery150Milliseconds) {
    // The viewer's clock stands still: after the first report, no 150 ms ever pass.
    FakeClock still;
    // Only the viewer gets the still clock; the host keeps the fixture's real one.
    connect(false, &still);
    const std::string remote = writeHostFile("big.bin", kTwentyMebibytes);
    int reports = 0;
    QObject::connect(viewer_.get(), &FileTransferNotifier::stateChanged, [&](const FileTransferState& state) {
        // Counts published states in which the transfer is running. The final one, with the status
        // Completed, is not among them.
        if (!state.activeTransfers.isEmpty() && state.activeTransfers.front().status == TransferStatus::InProgress)
            ++reports;
    });
    const auto downloaded =
        waitWithin(viewer_->downloadFile(QString::fromStdString(remote), QString::fromStdString(localFolder())),
                   kLargeTransferLimit);
    ASSERT_TRUE(downloaded && *downloaded);
    // The transfer's entry, the host's start and the first chunk: never one per chunk.
    EXPECT_LE(reports, 3);
    EXPECT_EQ(viewer_->state().activeTransfers.front().status, TransferStatus::Completed);
    EXPECT_EQ(sha256OfFile(localFolder() + "/big.bin"), sha256OfFile(remote));
}

// A disk that falls further behind the channel than the window the download offers: the host holds
// back what lies beyond the window until the disk catches up, and the file arrives whole. The
// window is above the 8 MiB the viewer acknowledges at a time, as its own is.
TEST_F(ViewerFileTransferTest, TheHostHoldsADownloadAtItsWindowWhileTheViewersDiskFallsBehind) {
    constexpr std::uint64_t kWindow = 9u << 20;
    connect(false, nullptr, {.diskAckWindow = kWindow});
    const std::string remote = writeHostFile("big.bin", 3 * kWindow);
    const TaskProbe<FileTransferResult<void>> probe(
        viewer_->downloadFile(QString::fromStdString(remote), QString::fromStdString(localFolder())));
    // Once the partial file is open.
    ASSERT_TRUE(waitUntil([&] { return host_->activeDownloadCount() == 1; }));
    // Held in an optional so that reset() can let the disk go on in the middle of the test.
    std::optional<HeldThreadPool> disk(std::in_place);
    // The chunks arrived, counted whole: the state's progress is published at most every 150 ms.
    constexpr int kWindowPieces = kWindow / 61'440;
    ASSERT_TRUE(waitUntil([&] { return framesToViewer_ >= kWindowPieces; }, kLargeTransferLimit));
    const auto transfer = [&] { return viewer_->state().activeTransfers.value(0); };
    // Here the wait is meant to run out: for 500 ms the transfer must neither end nor go beyond
    // twice the window. The slack leaves room for what the host sends past the count that was just
    // reached.
    EXPECT_FALSE(waitUntil(
        [&] { return transfer().status != TransferStatus::InProgress || framesToViewer_ > 2 * kWindowPieces; }, 500ms))
        << transfer().errorMessage.value_or(QString()).toStdString();

    disk.reset();
    ASSERT_TRUE(waitUntil([&] { return probe.settled(); }, kLargeTransferLimit));
    ASSERT_TRUE(probe.succeeded() && probe.value()) << outcomeText(probe);
    EXPECT_EQ(sha256OfFile(localFolder() + "/big.bin"), sha256OfFile(remote));
    EXPECT_EQ(viewer_->state().activeTransfers.front().bytesTransferred, std::int64_t{3 * kWindow});
}

TEST_F(ViewerFileTransferTest, ADownloadIsWrittenToDiskAwayFromTheUiThread) {
    connect(false);
    const std::string remote = writeHostFile("big.bin", kTwentyMebibytes);
    // Taken after writeHostFile(), which writes its 20 MiB on this very thread.
    const std::uint64_t before = bytesMovedByThisThread("wchar");
    const auto downloaded =
        waitWithin(viewer_->downloadFile(QString::fromStdString(remote), QString::fromStdString(localFolder())),
                   kLargeTransferLimit);
    ASSERT_TRUE(downloaded && *downloaded);
    // In a download the host reads the file and the viewer writes it, so "wchar" singles out the
    // viewer's side. The limit is 2.5 MiB, far below the file's 20 MiB but with room for small
    // writes on this thread.
    EXPECT_LT(bytesMovedByThisThread("wchar") - before, kTwentyMebibytes / 8);
    EXPECT_EQ(sha256OfFile(localFolder() + "/big.bin"), sha256OfFile(remote));
}

TEST_F(ViewerFileTransferTest, AnUploadIsReadFromDiskAwayFromTheUiThread) {
    connect(false);
    const std::string local = writeLocalFile("up.bin", kTwentyMebibytes);
    const std::uint64_t before = bytesMovedByThisThread("rchar");
    const auto uploaded = waitWithin(
        viewer_->uploadFile(QString::fromStdString(local), QString::fromStdString(hostHome())), kLargeTransferLimit);
    ASSERT_TRUE(uploaded && *uploaded);
    // Has to come before the digests: sha256OfFile() reads both files on this thread and would add
    // 40 MiB to "rchar".
    EXPECT_LT(bytesMovedByThisThread("rchar") - before, kTwentyMebibytes / 8);
    EXPECT_EQ(sha256OfFile(hostHome() + "/up.bin"), sha256OfFile(local));
}

TEST_F(ViewerFileTransferTest, AFullDiskFailsTheDownloadWithTheSystemsReasonAndStopsTheHost) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    connect(false);
    const std::string full = base_.path().toStdString() + "/full";
    QDir().mkpath(QString::fromStdString(full));
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Declared only after the mount succeeded, so a failed mount is never undone. MNT_DETACH takes
    // the mount out of the tree even while a file on it is open, which lets the temporary folder
    // be removed afterwards.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } const unmount{full};
    // 64 MiB against a disk of 1 MiB, so the disk runs full early and the host still has nearly
    // the whole file to send when it is told to stop.
    constexpr std::size_t kSize = 64 * 1024 * 1024;
    const std::string remote = writeHostFile("huge.bin", kSize);

    const auto downloaded =
        waitWithin(viewer_->downloadFile(QString::fromStdString(remote), QString::fromStdString(full)), 60s);
    ASSERT_TRUE(downloaded);
    ASSERT_FALSE(*downloaded);
    EXPECT_EQ(downloaded->error().text, QStringLiteral("No space left on device"));
    EXPECT_EQ(viewer_->state().activeTransfers.front().errorMessage, QStringLiteral("No space left on device"));
    // The host was told to stop: it ends the download long before the file's end.
    EXPECT_TRUE(waitUntil([&] { return host_->activeDownloadCount() == 0; }, 30s));
    // The whole file would take more than 1,092 pieces of 61,440 bytes, so staying below that
    // number shows the host broke off.
    EXPECT_LT(framesToViewer_, static_cast<int>(kSize / 61'440));
    EXPECT_TRUE(waitUntil([&] { return QDir(QString::fromStdString(full)).isEmpty(); }));
}

TEST_F(ViewerFileTransferTest, AnUploadSendsTheWholeLocalFileWhenTheHostAnnouncesNoSize) {
    connectChannels();
    // This viewer reports no addresses of its own, and the scripted host refuses the direct path,
    // so the upload has to use the channel.
    viewer_ = std::make_unique<FileTransferNotifier>(clock_, [] { return QStringList(); });
    viewer_->setFileChannel(viewerChannel_);
    std::size_t received = 0;
    QObject::connect(hostChannel_.get(), &webrtc::DataChannel::messageReceived,
                     [&](const webrtc::DataChannelMessage& message) {
                         if (message.isBinary()) {
                             // A frame starts with 40 bytes that are not file content: a transfer
                             // id of 36 characters and an index of 4 bytes. Without taking them
                             // off, the sum would exceed the file's size.
                             received += message.binary().size() - 40;
                             return;
                         }
                         const auto request = nlohmann::json::parse(message.text());
                         const std::string type = request["type"];
                         nlohmann::json answer;
                         if (type == "tcp_transfer_info") answer = {{"type", type}, {"error", "none here"}};
                         // The reply leaves out any size, so the total checked at the end can only
                         // come from the local file.
                         if (type == "upload_start")
                             answer = {{"type", "transfer_start"}, {"transfer_id", request["transfer_id"]}};
                         if (type == "upload_complete")
                             answer = {{"type", "transfer_complete"}, {"transfer_id", request["transfer_id"]}};
                         // Other message types leave the answer null and get no reply.
                         if (!answer.is_null()) {
                             ASSERT_TRUE(hostChannel_->send(std::string_view(answer.dump())));
                         }
                     });
    constexpr std::size_t kSize = 1'000'000;
    const std::string local = writeLocalFile("up.bin", kSize);
    const auto uploaded = waitWithin(viewer_->uploadFile(QString::fromStdString(local), QStringLiteral("/srv")), 30s);
    ASSERT_TRUE(uploaded && *uploaded);
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(viewer_->state().activeTransfers.front().totalBytes, std::int64_t{kSize});
}

TEST_F(ViewerFileTransferTest, AFolderOfAThousandEntriesIsListedWhole) {
    connect(false);
    // Each name has 36 characters before its number, so the names alone come to 38,890 bytes, and
    // every path repeats its name.
    for (int i = 0; i < 1000; ++i) writeHostFile("many/a-rather-long-file-name-for-listing-" + std::to_string(i), 1);
    const auto listed = waitWithin(viewer_->listDirectory(QString::fromStdString(hostHome() + "/many")), 30s);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(*listed) << (*listed).error().text.toStdString();
    EXPECT_EQ((*listed)->size(), 1000);
    EXPECT_EQ(viewer_->state().currentDirectory.size(), 1000);
    EXPECT_EQ(viewer_->state().currentPath.toStdString(), hostHome() + "/many");
    // Number 0 comes first and 999 last whether the names are sorted as text or by number, so
    // these checks don't depend on which of the two is used.
    EXPECT_EQ((*listed)->front().name, QStringLiteral("a-rather-long-file-name-for-listing-0"));
    EXPECT_EQ((*listed)->back().name, QStringLiteral("a-rather-long-file-name-for-listing-999"));
}

// The test plays the host: the parts of one listing, a stray part of another and one that cannot
// be read, on a viewer whose clock the test moves.
TEST_F(ViewerFileTransferTest, AListingInPartsReachesTheStateAsItComes) {
    connectChannels();
    FakeClock clock;
    viewer_ = std::make_unique<FileTransferNotifier>(clock, [] { return QStringList(); });
    viewer_->setFileChannel(viewerChannel_);
    std::string requestId;
    QObject::connect(hostChannel_.get(), &webrtc::DataChannel::messageReceived,
                     [&](const webrtc::DataChannelMessage& message) {
                         const auto request = nlohmann::json::parse(message.text());
                         // The viewer chooses the id, and a part must carry the same one to count
                         // towards this listing, so the test has to read it from the request.
                         if (request.value("type", "") == "list_directory") requestId = request["request_id"];
                     });
    // Runs on through every part sent, the stray one too, so a name tells which part an entry came
    // from.
    int sent = 0;
    const auto sendPart = [&](const std::string& id, int count, bool more) {
        nlohmann::json entries = nlohmann::json::array();
        for (int i = 0; i < count; ++i, ++sent) {
            const std::string name = "IMG_" + std::to_string(sent) + ".jpg";
            entries.push_back({{"name", name}, {"path", "/photos/" + name}, {"is_directory", false}, {"size", 1}});
        }
        nlohmann::json part{{"type", "list_response"}, {"request_id", id}, {"path", "/photos"}, {"entries", entries}};
        // A part without "more" is the last one and completes the listing.
        if (more) part["more"] = true;
        ASSERT_TRUE(hostChannel_->send(std::string_view(part.dump())));
    };
    // The state keeps the arriving entries as a list of parts, so their sizes have to be added up.
    const auto arriving = [&] {
        qsizetype entries = 0;
        for (const QList<FileEntry>& part : viewer_->state().arrivingDirectory) entries += part.size();
        return entries;
    };

    const TaskProbe<FileTransferResult<QList<FileEntry>>> listing(viewer_->listDirectory(QStringLiteral("/photos")));
    ASSERT_TRUE(waitUntil([&] { return !requestId.empty(); }));
    sendPart(requestId, 100, true);
    ASSERT_TRUE(waitUntil([&] { return arriving() == 100; }));
    EXPECT_TRUE(viewer_->state().isLoading);
    EXPECT_TRUE(viewer_->state().currentDirectory.isEmpty());
    EXPECT_EQ(viewer_->state().arrivingPath, QStringLiteral("/photos"));
    EXPECT_TRUE(viewer_->state().currentPath.isEmpty());
    // Within 150 ms of the last the state hears nothing new; a part of no listing asked for, and
    // one that cannot be read (read after the others), add nothing.
    const WarningCapture warnings;
    sendPart(requestId, 100, true);
    sendPart("someone-else", 50, true);
    ASSERT_TRUE(hostChannel_->send(std::string_view(R"({"type":"list_response","request_id":")" + requestId +
                                                    R"(","more":true,"entries":[{"name":"x"}]})")));
    ASSERT_TRUE(waitUntil([&] { return warnings.warnings().join(u' ').contains(u"Failed to parse file message: "); }));
    // 200 valid entries have been read by now, but the clock hasn't moved since the first part was
    // published.
    EXPECT_EQ(arriving(), 100);
    clock.advance(150ms);
    sendPart(requestId, 100, true);
    // The third part is published together with the second, which was held back: 100 + 100 + 100.
    // The 50 stray entries are missing from the sum.
    ASSERT_TRUE(waitUntil([&] { return arriving() == 300; }));
    // The stray part used up the numbers 200 to 249, so the third part runs from 250 to 349.
    EXPECT_EQ(viewer_->state().arrivingDirectory.back().back().name, QStringLiteral("IMG_349.jpg"));

    // The clock stays where it is, so this also shows that the last part reaches the state without
    // waiting for another 150 ms.
    sendPart(requestId, 1, false);
    ASSERT_TRUE(waitUntil([&] { return listing.settled(); }));
    ASSERT_TRUE(listing.succeeded() && listing.value());
    const FileTransferState& state = viewer_->state();
    ASSERT_EQ(state.currentDirectory.size(), 301);
    EXPECT_EQ(*listing.value(), state.currentDirectory);
    EXPECT_EQ(state.currentDirectory[199].name, QStringLiteral("IMG_199.jpg"));
    // Entry 200 follows IMG_199 directly with IMG_250: the stray names left no gap in the list,
    // and the order is the order of arrival.
    EXPECT_EQ(state.currentDirectory[200].name, QStringLiteral("IMG_250.jpg"));
    EXPECT_EQ(state.currentPath, QStringLiteral("/photos"));
    EXPECT_FALSE(state.isLoading);
    EXPECT_TRUE(state.arrivingDirectory.isEmpty());
    EXPECT_EQ(state.currentListing, 1u);
    EXPECT_EQ(state.arrivingListing, 1u);
}

}  // namespace
}  // namespace lumaris::app::testing
