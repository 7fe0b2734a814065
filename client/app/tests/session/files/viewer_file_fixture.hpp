#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "host/host_file_service.hpp"
#include "loopback_peers.hpp"
#include "peer_connection_factory.hpp"
#include "session/file_transfer_notifier.hpp"

namespace lumaris::app::testing {

// The viewer's file transfer against the host's real file service (or a host the test plays) over
// a "file-bulk" channel between two peers on loopback. The host offers its same-LAN file server on 127.0.0.1 when the
// test asks for it; the viewer takes 127.0.0.1 as its own address. Binary messages are counted
// in each direction, so a test sees which path the bytes took.
class ViewerFileFixture : public ::testing::Test {
protected:
    void SetUp() override {}
    void TearDown() override;

    // The viewer reads `viewerClock` when given, else the real clock.
    void connect(bool hostOffersSameLan, Clock* viewerClock = nullptr, FileTransferBounds viewerBounds = {});
    // The channels alone: the test plays the host on `hostChannel_`.
    void connectChannels();

    std::string writeHostFile(const std::string& relative, std::size_t size, std::uint32_t seed = 7);
    std::string writeLocalFile(const std::string& name, std::size_t size, std::uint32_t seed = 11);
    std::string hostHome() const { return home_; }
    std::string localFolder() const { return local_; }
    static std::string sha256OfFile(const std::string& path);

    QTemporaryDir base_;
    std::string home_;
    std::string local_;
    SystemClock clock_;
    std::unique_ptr<webrtc::PeerConnectionFactory> factory_;
    std::unique_ptr<webrtc::testing::LoopbackPeers> peers_;
    std::shared_ptr<webrtc::DataChannel> hostChannel_;
    std::shared_ptr<webrtc::DataChannel> viewerChannel_;
    std::unique_ptr<HostFileService> host_;
    std::unique_ptr<FileTransferNotifier> viewer_;
    int framesToViewer_ = 0;
    int framesToHost_ = 0;
};

}  // namespace lumaris::app::testing
