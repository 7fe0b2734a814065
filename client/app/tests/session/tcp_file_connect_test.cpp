/*
 * Runs the same-LAN download against two offers, one whose addresses refuse the connection and one
 * where only the last address answers. Each offer is built as JSON and goes through the real
 * parser, so the tests start from the list the viewer would keep. The download runs inside a
 * TaskProbe, which lets a test count sockets, wait for the result or act as the host in between.
 * Refusal warnings are limited per window of the fake clock, so their summary appears only once a
 * test advances it.
 */
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include "await_task.hpp"
#include "closed_port.hpp"
#include "fake_clock.hpp"
#include "process_figures.hpp"
#include "session/tcp_file_transfer.hpp"
#include "task_probe.hpp"
#include "warning_capture.hpp"

// The same-LAN path against a host whose offer lists its addresses thousands of times: the viewer
// takes a few distinct ones and connects to them a few at a time, over real sockets on loopback.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using testing::closedPort;

// The "tcp_transfer_info" answer of a host that lists `addresses`, each `repeats` times.
TcpTransferInfo hostileOffer(const QStringList& addresses, int repeats, std::uint16_t port) {
    // Beside the real addresses every round adds two entries the parser must drop: a number, which
    // is no string, and a string that is no address.
    nlohmann::json list = nlohmann::json::array();
    for (int round = 0; round < repeats; ++round) {
        for (const QString& address : addresses) list.push_back(address.toStdString());
        list.push_back(round);
        list.push_back("not an address");
    }
    const nlohmann::json answer{{"type", "tcp_transfer_info"}, {"token", "t"}, {"port", port}, {"addresses", list}};
    const auto parsed = parseTcpTransferInfo(answer.dump());
    // The result has two layers, and both must hold before the double dereference. A failed parse
    // is recorded here and yields an empty offer, so the caller runs on without reading a missing
    // value.
    EXPECT_TRUE(parsed && *parsed);
    return parsed && *parsed ? **parsed : TcpTransferInfo{};
}

class TcpFileConnectTest : public ::testing::Test {
protected:
    QTemporaryDir folder_;
    testing::FakeClock clock_;
    // Built from clock_, so clock_ has to stay declared above it.
    TcpFileTransfer transfer_{clock_, [] { return QStringList{QStringLiteral("127.0.0.1")}; }};
};

TEST_F(TcpFileConnectTest, AnOfferOfThousandsOfAddressesIsTriedAFewDistinctOnesAtATime) {
    QStringList distinct;
    for (int n = 2; n < 356; ++n) distinct << QStringLiteral("127.0.%1.%2").arg(n / 250).arg(n % 250 + 2);
    const TcpTransferInfo offer = hostileOffer(distinct, 13, closedPort());
    EXPECT_EQ(offer.addresses, distinct.first(kMaximumOfferedAddresses));

    testing::WarningCapture warnings;
    const qsizetype before = testing::openDescriptors();
    const testing::TaskProbe<FileTransferResult<void>> download(transfer_.download(
        offer, [] { return false; }, folder_.filePath("file"), {}, QStringLiteral("/file")));
    // Taken before the wait below, while the first attempts are still open; later the refused
    // sockets would be gone from the count.
    const qsizetype racing = testing::openDescriptors() - before;
    ASSERT_TRUE(testing::waitUntil([&] { return download.settled(); }));
    std::cout << "offer of " << 13 * (distinct.size() + 2) << " addresses: " << racing << " descriptors opened, "
              << warnings.warnings().join(u'\n').size() << " characters of warnings\n";
    EXPECT_LE(racing, TcpFileTransfer::kConcurrentConnects);
    ASSERT_TRUE(download.succeeded() && !download.value());
    EXPECT_TRUE(download.value().error().text.startsWith(QStringLiteral("Could not reach host file server (")));
    // The refusals beyond the limit are only counted, and advancing the clock by one window brings
    // them out as a single summary line.
    EXPECT_EQ(warnings.warnings().filter(QStringLiteral("TCP connect to")).size(), PeerRefusalLog::kLinesPerWindow);
    clock_.advance(PeerRefusalLog::kWindow);
    EXPECT_EQ(warnings.warnings().filter(QStringLiteral("TCP connect failed: suppressed 3 more")).size(), 1);
}

// The attempts after the first few start as those fail, and the host's last address still wins; its
// reset of the connection then ends the download as incomplete.
TEST_F(TcpFileConnectTest, AnAddressPastTheFirstFewIsReachedOnceTheyFailAndItsResetEndsTheDownload) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QStringList addresses;
    // Fills all places but one with addresses nobody listens on. The zero-padded loopback address
    // takes the last place and must come out of the parser as 127.0.0.1.
    for (int n = 2; n < kMaximumOfferedAddresses + 1; ++n) addresses << QStringLiteral("127.0.0.%1").arg(n);
    addresses << QStringLiteral("127.000.000.001");
    const TcpTransferInfo offer = hostileOffer(addresses, 3, server.serverPort());
    ASSERT_EQ(offer.addresses.size(), kMaximumOfferedAddresses);
    EXPECT_EQ(offer.addresses.back(), QStringLiteral("127.0.0.1"));
    const testing::TaskProbe<FileTransferResult<void>> download(transfer_.download(
        offer, [] { return false; }, folder_.filePath("file"), {}, QStringLiteral("/file")));
    // Also ends when the download settles, so a failed connect shows at the next assertion instead
    // of using up the wait.
    ASSERT_TRUE(testing::waitUntil([&] { return server.hasPendingConnections() || download.settled(); }));
    ASSERT_TRUE(server.hasPendingConnections());
    server.nextPendingConnection()->abort();
    ASSERT_TRUE(testing::waitUntil([&] { return download.settled(); }));
    ASSERT_TRUE(download.succeeded() && !download.value());
    EXPECT_EQ(download.value().error().text, QStringLiteral("Incomplete download: received 0 of unknown bytes"));
}

}  // namespace
}  // namespace lumaris::app
