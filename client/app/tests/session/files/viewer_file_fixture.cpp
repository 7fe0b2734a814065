/*
 * Builds a viewer and a host that talk over one real WebRTC channel, with their files in a
 * temporary folder. connect() runs connectChannels() first and then puts a file service on each
 * end, while a test that plays the host calls connectChannels() alone and makes its own viewer.
 * File contents come from a seed, so a transfer is judged by comparing the SHA-256 digests of
 * source and copy.
 */
#include "viewer_file_fixture.hpp"

#include <QCryptographicHash>
#include <QFile>

#include <filesystem>
#include <fstream>

#include "event_wait.hpp"

namespace lumaris::app::testing {

namespace fs = std::filesystem;

void ViewerFileFixture::connectChannels() {
    ASSERT_TRUE(base_.isValid());
    home_ = base_.path().toStdString() + "/home";
    local_ = base_.path().toStdString() + "/local";
    fs::create_directories(home_);
    fs::create_directories(local_);

    factory_ = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
    peers_ = std::make_unique<webrtc::testing::LoopbackPeers>(*factory_);
    std::string error;
    const auto channels = peers_->negotiateChannel("file-bulk", &error);
    ASSERT_TRUE(channels) << error;
    hostChannel_ = channels->offerer;
    viewerChannel_ = channels->answerer;
    // isBinary() adds 0 or 1, so JSON texts on the same channel leave the count alone.
    QObject::connect(viewerChannel_.get(), &webrtc::DataChannel::messageReceived,
                     [this](const webrtc::DataChannelMessage& message) { framesToViewer_ += message.isBinary(); });
    QObject::connect(hostChannel_.get(), &webrtc::DataChannel::messageReceived,
                     [this](const webrtc::DataChannelMessage& message) { framesToHost_ += message.isBinary(); });
}

void ViewerFileFixture::connect(bool hostOffersSameLan, Clock* viewerClock, FileTransferBounds viewerBounds) {
    connectChannels();
    // A failed ASSERT_ in connectChannels() returns from that method only; without this check null
    // channels would reach the services.
    if (HasFatalFailure()) return;
    std::optional<HostIpv4AddressSource> sameLan;
    if (hostOffersSameLan) {
        sameLan = [] { return std::expected<Ipv4AddressSet, QString>(Ipv4AddressSet{QStringLiteral("127.0.0.1")}); };
    }
    host_ = std::make_unique<HostFileService>(clock_, HostFileLocations{home_, home_ + "/Desktop"}, sameLan);
    host_->setFileChannel(hostChannel_);
    viewer_ = std::make_unique<FileTransferNotifier>(
        viewerClock != nullptr ? *viewerClock : clock_, [] { return QStringList{QStringLiteral("127.0.0.1")}; },
        nullptr, viewerBounds);
    viewer_->setFileChannel(viewerChannel_);
}

void ViewerFileFixture::TearDown() {
    viewer_.reset();
    host_.reset();
    // peers_ is still null when a test was skipped before it connected.
    if (peers_) webrtc::testing::await(peers_->closeOfferer());
    hostChannel_.reset();
    viewerChannel_.reset();
    peers_.reset();
    factory_.reset();
}

namespace {

// The state wraps modulo 2^32 and each byte is its top eight bits, because the low bits of such a
// generator repeat after few steps. Seed 7 becomes 1025555898, which gives 61 as the first byte.
std::string writeSeeded(const std::string& path, std::size_t size, std::uint32_t seed) {
    fs::create_directories(fs::path(path).parent_path());
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace

std::string ViewerFileFixture::writeHostFile(const std::string& relative, std::size_t size, std::uint32_t seed) {
    return writeSeeded(home_ + "/" + relative, size, seed);
}

// The outbox lies beside local_, so upload sources don't disturb a check that the download folder
// is empty.
std::string ViewerFileFixture::writeLocalFile(const std::string& name, std::size_t size, std::uint32_t seed) {
    return writeSeeded(base_.path().toStdString() + "/outbox/" + name, size, seed);
}

std::string ViewerFileFixture::sha256OfFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    // This text can't equal a hex digest, so a comparison with an existing file fails and names
    // the missing path.
    if (!file.open(QIODevice::ReadOnly)) return "missing " + path;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}

}  // namespace lumaris::app::testing
