/*
 * Sets up a file service at one end of a real peer connection and plays the viewer at the other,
 * all in one process. What the viewer receives is sorted on arrival: text goes into messages_ and
 * texts_, and binary pieces go into downloads_ under their transfer id. The send helpers write to
 * the viewer's channel, and the await helpers search messages_ until a match turns up or the time
 * limit passes.
 */
#include "host_file_channel_fixture.hpp"

#include <QCryptographicHash>

#include <string_view>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "event_wait.hpp"

namespace lumaris::app::testing {

namespace fs = std::filesystem;

// Keeps messages of the "HostService" category at info, warning and critical level and puts the
// level in front. Returning nullopt leaves a message out, so debug output does not disturb exact
// comparisons.
FileServiceRecords::FileServiceRecords()
    : LogCapture(
          [](QtMsgType type, const QMessageLogContext& context, const QString& message) -> std::optional<QString> {
              if (context.category == nullptr || std::string_view(context.category) != "HostService")
                  return std::nullopt;
              switch (type) {
                  case QtInfoMsg:
                      return QStringLiteral("INFO ") + message;
                  case QtWarningMsg:
                      return QStringLiteral("WARN ") + message;
                  case QtCriticalMsg:
                      return QStringLiteral("ERROR ") + message;
                  default:
                      return std::nullopt;
              }
          }) {}

QStringList FileServiceRecords::startingWith(const QString& prefix) const {
    QStringList found;
    for (const QString& line : lines()) {
        // Skips the level word before comparing: "INFO Deleted: /x" is matched as "Deleted: /x",
        // but is returned whole.
        if (line.section(u' ', 1).startsWith(prefix)) found << line;
    }
    return found;
}

void HostFileChannelFixture::SetUp() {
    ASSERT_TRUE(base_.isValid());
    home_ = base_.path().toStdString() + "/home";
    // Lies beside home, so "home/../outside" names a real folder, and a refusal cannot be due to a
    // missing one.
    outside_ = base_.path().toStdString() + "/outside";
    fs::create_directories(home_);
    fs::create_directories(outside_);

    factory_ = std::make_unique<webrtc::PeerConnectionFactory>(webrtc::EngineOptions{.audioOutput = ""});
    peers_ = std::make_unique<webrtc::testing::LoopbackPeers>(*factory_);
    std::string error;
    const auto channels = peers_->negotiateChannel("file-bulk", &error);
    ASSERT_TRUE(channels) << error;
    hostChannel_ = channels->offerer;
    viewerChannel_ = channels->answerer;
    QObject::connect(viewerChannel_.get(), &webrtc::DataChannel::messageReceived,
                     [this](const webrtc::DataChannelMessage& message) {
                         if (!message.isBinary()) {
                             texts_.emplace_back(message.text());
                             messages_.push_back(nlohmann::json::parse(message.text()));
                             return;
                         }
                         // A piece is 36 bytes of transfer id, 4 bytes of index and then the data.
                         // The index has its highest byte first: 00 00 01 02 is 258. Data is
                         // appended in the order of arrival, so the indexes are kept for tests to
                         // check.
                         const auto bytes = message.binary();
                         ASSERT_GE(bytes.size(), 40u);
                         auto& download = downloads_[std::string(reinterpret_cast<const char*>(bytes.data()), 36)];
                         std::uint32_t index = 0;
                         for (std::size_t i = 36; i < 40; ++i)
                             index = (index << 8) | std::to_integer<std::uint32_t>(bytes[i]);
                         download.indexes.push_back(index);
                         download.pieceSizes.push_back(bytes.size() - 40);
                         download.bytes.insert(download.bytes.end(), bytes.begin() + 40, bytes.end());
                     });
    service_ =
        std::make_unique<HostFileService>(clock_, HostFileLocations{home_, home_ + "/Desktop"}, std::nullopt, records_);
    service_->setFileChannel(hostChannel_, QStringLiteral("viewer-1"));
}

// Runs even when SetUp stopped early, hence the test for peers_. The service goes first, so that
// it is gone before its channel closes, and the factory last, because the peers were built from
// it.
void HostFileChannelFixture::TearDown() {
    service_.reset();
    if (peers_) webrtc::testing::await(peers_->closeOfferer());
    hostChannel_.reset();
    viewerChannel_.reset();
    peers_.reset();
    factory_.reset();
}

// A failed assertion here leaves this helper and not the calling test, which goes on and is marked
// as failed.
void HostFileChannelFixture::send(const nlohmann::json& message) {
    ASSERT_TRUE(viewerChannel_->send(std::string_view(message.dump())));
}

void HostFileChannelFixture::sendUploadChunk(const std::string& transferId, std::uint32_t index,
                                             std::span<const std::byte> payload) {
    std::vector<std::byte> chunk;
    for (const char c : transferId) chunk.push_back(static_cast<std::byte>(c));
    // The top bit is set on the index, which leaves 31 bits for the number. Unlike in downloads
    // the lowest byte goes first: index 1 becomes 80000001 and is sent as 01 00 00 80.
    const std::uint32_t marked = index | 0x8000'0000u;
    for (int shift = 0; shift < 32; shift += 8) chunk.push_back(static_cast<std::byte>(marked >> shift));
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    ASSERT_TRUE(viewerChannel_->send(std::span<const std::byte>(chunk)));
}

// Searches from the oldest message, including those that came before the call, so a predicate must
// be specific enough not to match an earlier answer. The result is a copy and stays valid as more
// messages arrive.
std::optional<nlohmann::json> HostFileChannelFixture::awaitMessage(
    const std::function<bool(const nlohmann::json&)>& matches, std::chrono::milliseconds limit) {
    std::optional<nlohmann::json> found;
    webrtc::testing::waitUntil(
        [&] {
            for (const auto& message : messages_) {
                if (matches(message)) {
                    found = message;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

// Success and failure both end the wait; the caller has to look at the type.
std::optional<nlohmann::json> HostFileChannelFixture::awaitTransferEnd(const std::string& transferId,
                                                                       std::chrono::milliseconds limit) {
    return awaitMessage(
        [&](const nlohmann::json& message) {
            return message.value("transfer_id", "") == transferId &&
                   (message["type"] == "transfer_complete" || message["type"] == "transfer_error");
        },
        limit);
}

std::optional<nlohmann::json> HostFileChannelFixture::list(const std::string& path) {
    // Static, so ids differ between calls and tests, and an old listing is not taken for the new
    // one. For a listing in several parts the first part is returned.
    static int next = 0;
    const std::string requestId = "list-" + std::to_string(++next);
    send({{"type", "list_directory"}, {"request_id", requestId}, {"path", path}});
    return awaitMessage([&](const nlohmann::json& message) { return message.value("request_id", "") == requestId; });
}

std::string HostFileChannelFixture::writeFile(const std::string& relative, std::size_t size, std::uint32_t seed) {
    const std::string path = home_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        // The same seed gives the same bytes on each run. The sum wraps at 32 bits, and the top
        // byte is used because the low bits of such a generator repeat quickly. From seed 0 the
        // first byte is 60.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string HostFileChannelFixture::readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string HostFileChannelFixture::sha256(std::span<const std::byte> bytes) {
    return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string HostFileChannelFixture::sha256(const std::string& text) {
    return sha256(std::as_bytes(std::span(text)));
}

// Makes 36 characters, the width that the chunk headers count on, plus the terminator: 1 gives
// 00000001-0000-4000-8000-000000000001.
std::string HostFileChannelFixture::transferId(int number) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", number, number);
    return id;
}

}  // namespace lumaris::app::testing
