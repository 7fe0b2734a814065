#include <filesystem>
#include <fstream>

#include "host_file_channel_fixture.hpp"
#include "qt_printers.hpp"
#include "warning_capture.hpp"

// What the host refuses of a viewer's file requests, over a real file channel.
namespace lumaris::app::testing {
namespace {

namespace fs = std::filesystem;

class HostFileRefusalsTest : public HostFileChannelFixture {};

// A viewer that floods the file channel with requests the host refuses costs the log a few lines
// of each kind a minute, and a count when the minute ends; coming back on a new channel, as a
// reconnecting viewer does, starts no new allowance.
TEST_F(HostFileRefusalsTest, AFloodOfRefusedRequestsIsLoggedAFewTimesPerKindAndThenCounted) {
    const WarningCapture logged;
    constexpr int kFlood = 200;
    const std::vector<std::byte> payload(16, std::byte{1});
    const auto flood = [&] {
        for (int i = 0; i < kFlood; ++i) {
            ASSERT_TRUE(viewerChannel_->send(std::string_view("{not json")));
            send({{"type", "delete"}, {"path", outside() + "/secret"}});
            sendUploadChunk(transferId(99), static_cast<std::uint32_t>(i), payload);
        }
        ASSERT_TRUE(list(home()));
    };
    flood();
    const QStringList warnings = logged.warnings();
    for (const char* kind : {"Failed to parse file message: ", "Failed to delete: ", "Unknown upload transfer ID: "}) {
        EXPECT_EQ(warnings.filter(QString::fromUtf8(kind)).size(), PeerRefusalLog::kLinesPerWindow) << kind;
    }

    service_->setFileChannel(nullptr);
    service_->setFileChannel(hostChannel_, QStringLiteral("viewer-1"));
    flood();
    EXPECT_EQ(logged.warnings(), warnings) << "the viewer's next connection logged anew";

    recordsClock_.advance(PeerRefusalLog::kWindow);
    const QString more = QStringLiteral(": suppressed %1 more").arg(2 * kFlood - PeerRefusalLog::kLinesPerWindow);
    EXPECT_EQ(
        logged.warnings().mid(warnings.size()),
        (QStringList{QStringLiteral("Failed to parse file message") + more, QStringLiteral("Failed to delete") + more,
                     QStringLiteral("Unknown upload transfer ID") + more}));
}

// Whatever a viewer's requests lead to, refused or done, costs the log a few lines of each kind a
// minute at the kind's own level, then a count; a transfer id of any length is cut to a transfer
// id's. A rename that did not happen is logged as the failure it is, never as done.
TEST_F(HostFileRefusalsTest, EveryRecordAViewersRequestsLeadToIsLimitedAndBounded) {
    FileServiceRecords records;
    constexpr int kFlood = 100;
    const std::string longId(60'000, '7');
    std::ofstream(outside() + "/secret") << "secret";
    for (int i = 0; i < kFlood; ++i) {
        send({{"type", "cancel_transfer"}, {"transfer_id", longId}});
        send(
            {{"type", "download_request"}, {"transfer_id", transferId(i + 1)}, {"remote_path", outside() + "/secret"}});
        send({{"type", "upload_complete"}, {"transfer_id", transferId(1000 + i)}});
        send({{"type", "create_directory"}, {"path", home() + "/same"}});
        send({{"type", "rename"}, {"old_path", home() + "/missing"}, {"new_path", home() + "/elsewhere"}});
    }
    ASSERT_TRUE(list(home()));

    const struct {
        const char* prefix;
        const char* level;
    } kinds[] = {
        {"Transfer cancelled", "INFO"}, {"Download failed", "ERROR"}, {"Failed to write uploaded file", "ERROR"},
        {"Directory created", "INFO"},  {"Failed to rename", "WARN"},
    };
    for (const auto& kind : kinds) {
        const QStringList lines = records.startingWith(QString::fromUtf8(kind.prefix) + QStringLiteral(": "));
        EXPECT_EQ(lines.size(), PeerRefusalLog::kLinesPerWindow) << kind.prefix;
        for (const QString& line : lines) {
            EXPECT_TRUE(line.startsWith(QString::fromUtf8(kind.level) + u' ')) << line.toStdString();
        }
    }
    EXPECT_EQ(records.startingWith(QStringLiteral("Transfer cancelled: ")).value(0),
              QStringLiteral("INFO Transfer cancelled: ") + QString::fromStdString(longId.substr(0, 36)) +
                  QStringLiteral("..."));
    EXPECT_TRUE(records.startingWith(QStringLiteral("Failed to rename: "))
                    .value(0)
                    .contains(QStringLiteral("No such file or directory")));
    EXPECT_TRUE(records.startingWith(QStringLiteral("Renamed: ")).isEmpty());
    EXPECT_FALSE(fs::exists(home() + "/elsewhere"));

    records.clear();
    recordsClock_.advance(PeerRefusalLog::kWindow);
    QStringList counts = records.lines();
    counts.sort();
    const QString more = QStringLiteral(": suppressed %1 more").arg(kFlood - PeerRefusalLog::kLinesPerWindow);
    EXPECT_EQ(counts, (QStringList{QStringLiteral("ERROR Download failed") + more,
                                   QStringLiteral("ERROR Failed to write uploaded file") + more,
                                   QStringLiteral("INFO Directory created") + more,
                                   QStringLiteral("INFO Transfer cancelled") + more,
                                   QStringLiteral("WARN Failed to rename") + more}));
}

}  // namespace
}  // namespace lumaris::app::testing
