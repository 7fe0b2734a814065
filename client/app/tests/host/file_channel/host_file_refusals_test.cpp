#include "host_file_channel_fixture.hpp"
#include "warning_capture.hpp"

// What the host refuses of a viewer's file requests, over a real file channel.
namespace lumaris::app::testing {
namespace {

class HostFileRefusalsTest : public HostFileChannelFixture {};

// A viewer that floods the file channel with requests the host refuses costs the log a few lines
// of each kind, and a count once the channel is no longer the viewer's.
TEST_F(HostFileRefusalsTest, AFloodOfRefusedRequestsIsLoggedAFewTimesPerKindAndThenCounted) {
    const WarningCapture logged;
    constexpr int kFlood = 200;
    const std::vector<std::byte> payload(16, std::byte{1});
    for (int i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(viewerChannel_->send(std::string_view("{not json")));
        send({{"type", "delete"}, {"path", outside() + "/secret"}});
        sendUploadChunk(transferId(99), static_cast<std::uint32_t>(i), payload);
    }
    ASSERT_TRUE(list(home()));
    const QStringList warnings = logged.warnings();
    for (const char* kind : {"Failed to parse file message: ", "Failed to delete: ", "Unknown upload transfer ID: "}) {
        EXPECT_EQ(warnings.filter(QString::fromUtf8(kind)).size(), PeerRefusalLog::kLinesPerWindow) << kind;
    }

    service_->setFileChannel(nullptr);
    const QString more = QStringLiteral(": suppressed %1 more").arg(kFlood - PeerRefusalLog::kLinesPerWindow);
    EXPECT_EQ(
        logged.warnings().mid(warnings.size()),
        (QStringList{QStringLiteral("Failed to delete") + more, QStringLiteral("Failed to parse file message") + more,
                     QStringLiteral("Unknown upload transfer ID") + more}));
}

}  // namespace
}  // namespace lumaris::app::testing
