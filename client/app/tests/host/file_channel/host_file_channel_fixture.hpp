#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "fake_clock.hpp"
#include "host/host_file_service.hpp"
#include "log_capture.hpp"
#include "loopback_peers.hpp"
#include "peer_connection_factory.hpp"

namespace lumaris::app::testing {

// The records the file service logs, at every level, each as "<level> <message>" with the level
// "INFO", "WARN" or "ERROR"; while it lives.
class FileServiceRecords : public LogCapture {
public:
    FileServiceRecords();
    // The records whose message begins with `prefix`.
    QStringList startingWith(const QString& prefix) const;
};

// A host's file service on the "file-bulk" channel of a real peer connection, and the viewer's
// end of that channel on a second peer over loopback; the home directory is a fresh temporary one.
class HostFileChannelFixture : public ::testing::Test {
protected:
    // What the viewer received of one download.
    struct Download {
        std::vector<std::byte> bytes;
        std::vector<std::size_t> pieceSizes;
        std::vector<std::uint32_t> indexes;
    };

    void SetUp() override;
    void TearDown() override;

    void send(const nlohmann::json& message);
    void sendUploadChunk(const std::string& transferId, std::uint32_t index, std::span<const std::byte> payload);
    // The first control message received that `matches`, once it arrived within `limit`.
    std::optional<nlohmann::json> awaitMessage(const std::function<bool(const nlohmann::json&)>& matches,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::optional<nlohmann::json> awaitTransferEnd(const std::string& transferId,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends a listing request and waits for its answer: every message sent before it has been handled.
    std::optional<nlohmann::json> list(const std::string& path);

    std::string writeFile(const std::string& relative, std::size_t size, std::uint32_t seed = 7);
    std::string home() const { return home_; }
    std::string outside() const { return outside_; }
    static std::string readFile(const std::string& path);
    static std::string sha256(std::span<const std::byte> bytes);
    static std::string sha256(const std::string& text);
    static std::string transferId(int number);

    QTemporaryDir base_;
    std::string home_;
    std::string outside_;
    SystemClock clock_;
    // The records' windows end only when the test moves this clock.
    testing::FakeClock recordsClock_;
    std::shared_ptr<HostViewerRecords> records_ = std::make_shared<HostViewerRecords>(recordsClock_);
    std::unique_ptr<webrtc::PeerConnectionFactory> factory_;
    std::unique_ptr<webrtc::testing::LoopbackPeers> peers_;
    std::shared_ptr<webrtc::DataChannel> hostChannel_;
    std::shared_ptr<webrtc::DataChannel> viewerChannel_;
    std::unique_ptr<HostFileService> service_;
    std::vector<nlohmann::json> messages_;
    std::vector<std::string> texts_;
    std::map<std::string, Download> downloads_;
};

}  // namespace lumaris::app::testing
