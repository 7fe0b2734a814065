#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>

#include "await_task.hpp"
#include "event_wait.hpp"
#include "fake_clock.hpp"
#include "held_thread_pool.hpp"
#include "loop_turns.hpp"
#include "loopback_peers.hpp"
#include "peer_connection_factory.hpp"
#include "session/file_chunk_frame.hpp"
#include "session/file_transfer_notifier.hpp"
#include "session/resident_memory.hpp"
#include "task_probe.hpp"
#include "warning_capture.hpp"

// The viewer's downloads against a host that breaks the file protocol: a script plays the host's
// end of a real "file-bulk" channel, and the viewer's time moves only with the driven clock.
namespace lumaris::app::testing {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::LoopTurns;

class ViewerHostileHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(base_.isValid());
        factory_ = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
        peers_ = std::make_unique<webrtc::testing::LoopbackPeers>(*factory_);
        std::string error;
        const auto channels = peers_->negotiateChannel("file-bulk", &error);
        ASSERT_TRUE(channels) << error;
        host_ = channels->offerer;
        QObject::connect(host_.get(), &webrtc::DataChannel::messageReceived, &context_,
                         [this](const webrtc::DataChannelMessage& message) {
                             if (message.isBinary()) return;
                             const auto request = nlohmann::json::parse(message.text());
                             received_.push_back(request);
                             const std::string type = request.value("type", "");
                             if (type == "tcp_transfer_info") {
                                 send({{"type", "tcp_transfer_info"}, {"error", "no same-LAN path here"}});
                             } else if (type == "download_request" && onDownload_) {
                                 onDownload_(request.value("transfer_id", ""));
                             } else if (type == "list_directory") {
                                 listRequestId_ = request.value("request_id", "");
                             }
                         });
        viewer_ = std::make_unique<FileTransferNotifier>(
            clock_, [] { return QStringList{}; }, nullptr, bounds_);
        viewer_->setFileChannel(channels->answerer);
    }
    void TearDown() override {
        viewer_.reset();
        if (peers_) webrtc::testing::await(peers_->closeOfferer());
        host_.reset();
        peers_.reset();
        factory_.reset();
    }

    void send(const nlohmann::json& message) { ASSERT_TRUE(host_->send(message.dump())); }
    void sendChunk(const std::string& id, std::uint32_t index, std::size_t size) {
        std::vector<std::byte> frame(kChunkFrameHeaderSize + size, std::byte{'x'});
        std::memcpy(frame.data(), id.data(), 36);
        for (int n = 0; n < 4; ++n) frame[36 + n] = static_cast<std::byte>(index >> (8 * (3 - n)));
        ASSERT_TRUE(host_->send(std::span<const std::byte>(frame)));
    }
    bool cancelled(const std::string& id) {
        return waitUntil([&] {
            return std::ranges::any_of(received_, [&](const nlohmann::json& message) {
                return message.value("type", "") == "cancel_transfer" && message.value("transfer_id", "") == id;
            });
        });
    }
    // Starts a download of "/remote/file.bin" and waits for its request.
    std::unique_ptr<TaskProbe<FileTransferResult<void>>> download() {
        auto probe = std::make_unique<TaskProbe<FileTransferResult<void>>>(
            viewer_->downloadFile(QStringLiteral("/remote/file.bin"), base_.path()));
        EXPECT_TRUE(waitUntil([&] { return !requestId_.empty(); }));
        return probe;
    }
    QString outcome(const TaskProbe<FileTransferResult<void>>& probe) {
        if (!probe.settled()) return QStringLiteral("still running");
        if (!probe.succeeded()) return probe.failure();
        return probe.value() ? QStringLiteral("saved") : probe.value().error().text;
    }
    QStringList leftovers() { return QDir(base_.path()).entryList(QDir::Files); }
    // Lists "/big" and waits for its request.
    std::unique_ptr<TaskProbe<FileTransferResult<QList<FileEntry>>>> list() {
        auto probe = std::make_unique<TaskProbe<FileTransferResult<QList<FileEntry>>>>(
            viewer_->listDirectory(QStringLiteral("/big")));
        EXPECT_TRUE(waitUntil([&] { return !listRequestId_.empty(); }));
        return probe;
    }
    // A part of the listing asked for last, its type and request id first as the host writes them.
    std::string listingPartText(const nlohmann::json& entries, bool more) const {
        nlohmann::ordered_json part{{"type", "list_response"}, {"request_id", listRequestId_}, {"path", "/big"}};
        part["entries"] = entries;
        if (more) part["more"] = true;
        return part.dump();
    }
    // Everything the host sent so far has been taken off the channel once a stray chunk after it
    // was refused.
    void awaitDelivery(WarningCapture& warnings) {
        const qsizetype before = warnings.warnings().size();
        sendChunk(std::string(36, 'd'), 0, 1);
        ASSERT_TRUE(waitUntil([&] { return warnings.warnings().size() > before; }, 60s));
    }
    // Sends no faster than the channel carries.
    void awaitSendBuffer() {
        ASSERT_TRUE(waitUntil([&] { return host_->bufferedAmount() < (4u << 20); }, 60s));
    }

    QTemporaryDir base_;
    FakeClock clock_;
    // Small, so that a host crosses them within a few mebibytes.
    const FileTransferBounds bounds_{.diskAckWindow = 4u << 20, .listingBytes = 4u << 20};
    QObject context_;
    std::unique_ptr<webrtc::PeerConnectionFactory> factory_;
    std::unique_ptr<webrtc::testing::LoopbackPeers> peers_;
    std::shared_ptr<webrtc::DataChannel> host_;
    std::unique_ptr<FileTransferNotifier> viewer_;
    std::vector<nlohmann::json> received_;
    std::string requestId_;
    std::string listRequestId_;
    std::function<void(const std::string&)> onDownload_ = [this](const std::string& id) { requestId_ = id; };
};

TEST_F(ViewerHostileHostTest, AHostThatNeverStartsTheDownloadIsGivenUpAfterThirtySeconds) {
    const auto probe = download();
    clock_.advance(29s);
    ASSERT_FALSE(probe->settled());
    clock_.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return probe->settled(); }));
    EXPECT_EQ(outcome(*probe), QStringLiteral("Download was not started by the host"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
}

TEST_F(ViewerHostileHostTest, AHostThatStopsSendingIsGivenUpAfterTwoMinutesWithoutProgress) {
    const auto probe = download();
    send({{"type", "transfer_start"}, {"transfer_id", requestId_}, {"total_size", 3 * 61'440}});
    sendChunk(requestId_, 0, 61'440);
    ASSERT_TRUE(waitUntil([&] { return viewer_->state().activeTransfers.value(0).bytesTransferred == 61'440; }));
    clock_.advance(119s);
    sendChunk(requestId_, 1, 61'440);
    ASSERT_TRUE(waitUntil([&] { return viewer_->state().activeTransfers.value(0).bytesTransferred == 122'880; }));
    clock_.advance(119s);
    EXPECT_FALSE(probe->settled()) << "a chunk within the limit keeps the download going";
    clock_.advance(121s);
    ASSERT_TRUE(waitUntil([&] { return probe->settled(); }));
    EXPECT_EQ(outcome(*probe), QStringLiteral("File channel stopped making progress"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
}

// Chunks beyond the announced size, chunks before any announcement, a second announcement that
// would raise the bound, and chunks over the protocol's size end the download at once: the host
// is told to stop and nothing of it stays on disk.
TEST_F(ViewerHostileHostTest, ChunksThatBreakTheAnnouncedSizeOrTheChunkLimitEndTheDownload) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> host;
        QString error;
    };
    const Case cases[] = {
        {"endless chunks",
         [this](const std::string& id) {
             send({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 100'000}});
             for (std::uint32_t index = 0; index < 64; ++index) sendChunk(id, index, 61'440);
         },
         QStringLiteral("Download exceeded its announced size of 100000 bytes")},
        {"chunks before transfer_start", [this](const std::string& id) { sendChunk(id, 0, 1000); },
         QStringLiteral("Download exceeded its announced size of 0 bytes")},
        {"a second transfer_start",
         [this](const std::string& id) {
             send({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 10}});
             send({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 1'000'000}});
             sendChunk(id, 0, 1000);
         },
         QStringLiteral("Download exceeded its announced size of 10 bytes")},
        {"an oversized chunk",
         [this](const std::string& id) {
             send({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 1'000'000}});
             sendChunk(id, 0, 61'441);
         },
         QStringLiteral("Oversized file chunk: 61441 bytes")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requestId_.clear();
        const auto probe = download();
        c.host(requestId_);
        ASSERT_TRUE(waitUntil([&] { return probe->settled(); }, 20s));
        EXPECT_EQ(outcome(*probe), c.error);
        EXPECT_TRUE(cancelled(requestId_));
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
    }
}

// A host that ignores the window its download announced, while the viewer's disk takes nothing:
// the bytes waiting for the disk reach the window and no further.
TEST_F(ViewerHostileHostTest, AHostThatSendsBeyondTheDiskWindowEndsTheDownload) {
    std::optional<HeldThreadPool> disk;
    // Once the partial file is open.
    onDownload_ = [&](const std::string& id) {
        requestId_ = id;
        disk.emplace();
    };
    const auto probe = download();
    ASSERT_EQ(received_.back().value("disk_ack_window_bytes", std::uint64_t{0}), bounds_.diskAckWindow);
    const auto status = [&] { return viewer_->state().activeTransfers.value(0).status; };
    const auto withinWindow = static_cast<std::uint32_t>(bounds_.diskAckWindow / kChunkPayloadLimit);
    send({{"type", "transfer_start"}, {"transfer_id", requestId_}, {"total_size", 1ull << 30}});
    for (std::uint32_t index = 0; index < withinWindow; ++index) {
        sendChunk(requestId_, index, kChunkPayloadLimit);
        if (index % 64 == 63) awaitSendBuffer();
    }
    WarningCapture warnings;
    awaitDelivery(warnings);
    EXPECT_EQ(status(), TransferStatus::InProgress);

    sendChunk(requestId_, withinWindow, kChunkPayloadLimit);
    ASSERT_TRUE(waitUntil([&] { return status() == TransferStatus::Failed; }, 20s));
    const QString error = QStringLiteral("Download exceeded its disk acknowledgement window of 4194304 bytes");
    EXPECT_EQ(viewer_->state().activeTransfers.value(0).errorMessage, error);
    EXPECT_TRUE(cancelled(requestId_));
    // The download's caller hears of it once its partial file is gone.
    disk->release();
    ASSERT_TRUE(waitUntil([&] { return probe->settled(); }, 60s));
    EXPECT_EQ(outcome(*probe), error);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
}

// Entries of a name or path longer than a file system allows are left out of the listing with one
// line that counts them; the listing itself arrives.
TEST_F(ViewerHostileHostTest, ListingEntriesWithNamesOrPathsTooLongAreLeftOutAndCounted) {
    const WarningCapture warnings;
    const auto probe = list();
    const std::string longName(60'000, 'n');
    for (int part = 0; part < 20; ++part) {
        const std::string name = "file-" + std::to_string(part);
        const nlohmann::json entries = {
            {{"name", name}, {"path", "/big/" + name}, {"is_directory", false}},
            {{"name", part % 2 == 0 ? longName : name},
             {"path", part % 2 == 0 ? "/big/long" : "/big/" + longName},
             {"is_directory", false}},
        };
        ASSERT_TRUE(host_->send(std::string_view(listingPartText(entries, part < 19))));
    }
    ASSERT_TRUE(waitUntil([&] { return probe->settled(); }, 30s));
    ASSERT_TRUE(probe->succeeded() && probe->value()) << probe->value().error().text.toStdString();
    ASSERT_EQ(probe->value()->size(), 20);
    EXPECT_EQ(probe->value()->back().name, QStringLiteral("file-19"));
    EXPECT_EQ(viewer_->state().currentDirectory.size(), 20);
    EXPECT_EQ(warnings.warnings().filter(QStringLiteral("Refused listing entries")),
              QStringList{QStringLiteral("Refused listing entries with a name or path too long: 20 of /big")});
}

// A listing whose parts hold more bytes than its bound is refused as the part that crosses it
// comes; what comes of it after changes nothing. Its entries' paths are nearly as long as allowed,
// so that the bytes run out long before the entry count does.
TEST_F(ViewerHostileHostTest, AListingOfMoreBytesThanItsBoundIsRefusedWithTheRestOfIt) {
    WarningCapture warnings;
    const auto probe = list();
    const std::string folder = "/big/" + std::string(3'900, 'p') + "/";
    int entries = 0;
    const auto part = [&](bool more) {
        nlohmann::json listed = nlohmann::json::array();
        for (int n = 0; n < 14; ++n, ++entries) {
            const std::string name = "entry-" + std::to_string(entries);
            listed.push_back({{"name", name}, {"path", folder + name}, {"is_directory", false}});
        }
        return listingPartText(listed, more);
    };
    std::size_t sent = 0;
    std::string next = part(true);
    for (int parts = 1; sent + next.size() <= bounds_.listingBytes; ++parts) {
        ASSERT_TRUE(host_->send(std::string_view(next)));
        sent += next.size();
        next = part(true);
        if (parts % 64 == 0) awaitSendBuffer();
    }
    awaitDelivery(warnings);
    EXPECT_FALSE(probe->settled()) << "a listing within its bound is read";

    ASSERT_TRUE(host_->send(std::string_view(next)));
    ASSERT_TRUE(waitUntil([&] { return probe->settled(); }, 60s));
    ASSERT_TRUE(probe->succeeded());
    ASSERT_FALSE(probe->value());
    EXPECT_EQ(probe->value().error().text, QStringLiteral("Directory listing is too large"));
    EXPECT_EQ(viewer_->state().error, QStringLiteral("Directory listing is too large"));
    ASSERT_TRUE(host_->send(std::string_view(part(false))));
    awaitDelivery(warnings);
    EXPECT_TRUE(viewer_->state().currentDirectory.isEmpty());
    EXPECT_TRUE(viewer_->state().arrivingDirectory.isEmpty());
}

// Tens of thousands of stray messages on the file channel (texts of no known type, texts that are
// no JSON, frames too short to carry an id, chunks of transfers that do not exist) leave the loop
// turning while they are read, and the download behind them still arrives.
TEST_F(ViewerHostileHostTest, AFloodOfStrayMessagesLeavesTheLoopTurningAndTheChannelUsable) {
    onDownload_ = [this](const std::string& id) {
        requestId_ = id;
        send({{"type", "transfer_start"}, {"transfer_id", id}, {"total_size", 2 * 61'440}});
        sendChunk(id, 0, 61'440);
        sendChunk(id, 1, 61'440);
        send({{"type", "transfer_complete"}, {"transfer_id", id}});
    };
    const qint64 before = residentMemoryMiB().value_or(-1);
    WarningCapture warnings;
    LoopTurns loop;
    const std::string stranger(36, 'f');
    const std::byte tiny[8] = {};
    for (std::uint32_t index = 0; index < 40'000; ++index) {
        switch (index % 4) {
            case 0:
                send({{"type", "no_such_type"}, {"n", index}});
                break;
            case 1:
                ASSERT_TRUE(host_->send(std::string_view("{not json")));
                break;
            case 2:
                ASSERT_TRUE(host_->send(std::span<const std::byte>(tiny)));
                break;
            default:
                sendChunk(stranger, index, 16);
                break;
        }
    }
    loop.restart();
    // The viewer asks for the download once the host's answer about the same-LAN path, queued
    // behind the flood, has been read.
    const TaskProbe<FileTransferResult<void>> probe(
        viewer_->downloadFile(QStringLiteral("/remote/file.bin"), base_.path()));
    ASSERT_TRUE(waitUntil([&] { return probe.settled(); }, 180s));
    std::cout << "file channel flood: resident memory " << before << " -> " << residentMemoryMiB().value_or(-1)
              << " MiB, " << loop.turns() << " loop turns, longest pause " << loop.longestPauseMs() << " ms\n";
    EXPECT_EQ(outcome(probe), QStringLiteral("saved"));
    EXPECT_GT(loop.turns(), 0);
    // Each kind of stray message was logged a few times, and the rest counted once the minute is over.
    const QString unreadable = QStringLiteral("Failed to parse file message");
    const QString stray = QStringLiteral("Unknown transfer ID");
    EXPECT_EQ(warnings.warnings().filter(unreadable).size(), PeerRefusalLog::kLinesPerWindow);
    EXPECT_EQ(warnings.warnings().filter(stray).size(), PeerRefusalLog::kLinesPerWindow);
    clock_.advance(PeerRefusalLog::kWindow);
    EXPECT_TRUE(warnings.warnings().contains(unreadable + QStringLiteral(": suppressed 9995 more")));
    EXPECT_TRUE(warnings.warnings().contains(stray + QStringLiteral(": suppressed 9995 more")));
}

}  // namespace
}  // namespace lumaris::app::testing
