/*
 * Runs a whole direct connect, from the request to the target handed to stream start-up, to see
 * which address and UDP ports are chosen. SetUp enters a network namespace and gives it a private
 * and a public address, so listeners on either one play the host. Each test opens its listeners,
 * and selectRoute then plays the service's part: it waits for the request, sends the replies, lets
 * the probes finish and returns the target. Where the namespace cannot be set up, the tests are
 * skipped.
 */
#include <QJsonArray>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "connection_harness.hpp"
#include "connection_printers.hpp"
#include "own_network_namespace.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

// GameStream route selection against hosts on a private and a public address. The test runs in a
// network namespace of its own, where both addresses are local, with the service double started
// inside it.
namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using lumaris::testing::runQuietly;
using testing::kDevice;
using testing::kHost;
using testing::kSession;
using testing::waitUntil;
using ConnectProbe = testing::DirectConnectProbe;

const QString kPrivate = QStringLiteral("192.168.77.20");
const QString kPublic = QStringLiteral("203.0.113.7");

// UDP candidates on `hosts`, each with the ports of block 0.
QJsonObject blockZeroCandidates(const QStringList& hosts) {
    // The arrays are filled in step, so the same position in each belongs to the same host.
    QJsonArray video, audio, control;
    for (const QString& host : hosts) {
        video.append(host + QStringLiteral(":47998"));
        audio.append(host + QStringLiteral(":48000"));
        control.append(host + QStringLiteral(":47999"));
    }
    return {{QStringLiteral("video"), video}, {QStringLiteral("audio"), audio}, {QStringLiteral("control"), control}};
}

class RouteSelectionNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the addresses are added and the harness is started, since both belong
        // inside the namespace. Skipping returns from SetUp, and the test body is not run.
        if (const auto why = network_.enter()) GTEST_SKIP() << *why;
        // The chain stops at the first command that fails. Both ends of the veth pair are brought
        // up, because one end has no carrier while its peer is down.
        const bool built = runQuietly("ip link add gs0 type veth peer name gs1") && runQuietly("ip link set gs0 up") &&
                           runQuietly("ip link set gs1 up") &&
                           runQuietly("ip addr add " + kPrivate.toStdString() + "/24 dev gs0") &&
                           runQuietly("ip addr add " + kPublic.toStdString() + "/24 dev gs0");
        if (!built) GTEST_SKIP() << "cannot give the namespace its addresses";
        ASSERT_TRUE(harness.start());
        // The tests send the replies themselves, to control the addresses and candidates the host
        // publishes.
        harness.service->answerDirectConnects(false);
    }

    // GoogleTest runs this after a skipped SetUp too, so it is also reached when entering the
    // namespace failed.
    void TearDown() override { network_.leave(); }

    // A direct connect whose host publishes `addresses` and `udpCandidates`, up to the target the
    // connection manager receives.
    std::optional<DeviceInfo> selectRoute(const QJsonArray& addresses, const QJsonObject& udpCandidates,
                                          QTcpServer& answering) {
        const ConnectProbe probe(
            harness.connections->directConnectToDevice(kDevice, std::nullopt, QStringLiteral("auto")));
        // Counts on across calls, so a second call in the same test waits for its own request
        // instead of reading the first one again. The id found here ties the replies to this
        // attempt.
        const QString requestId = harness.waitForRequest(requests_++).value(u"request_id").toString();
        QJsonObject endpoint = harness.endpointRecord(requestId, kHost, kSession, addresses);
        endpoint[QStringLiteral("udp_candidates")] = udpCandidates;
        harness.reply(
            QStringLiteral("DirectConnectResult"),
            {{"request_id", requestId}, {"success", true}, {"host_client_id", kHost}, {"session_id", kSession}});
        harness.reply(QStringLiteral("GameStreamEndpoint"), endpoint);
        harness.reply(QStringLiteral("ConnectionResponse"),
                      {{"request_id", requestId}, {"accepted", true}, {"host_id", kHost}, {"session_id", kSession}});
        // Every address that answers does so at once; those that do not run out their two seconds.
        EXPECT_TRUE(waitUntil([&] { return answering.hasPendingConnections(); }));
        // Ends the probes of silent addresses without a real wait. It must follow the wait for the
        // connection, or the answering address could run out of time as well.
        harness.clock.advance(2s);
        EXPECT_TRUE(waitUntil([&] { return probe.settled(); }));
        // Any step that did not finish gives nullopt, which the tests assert on before they read
        // the target.
        if (!probe.settled() || !probe.value() || harness.startUp.held.isEmpty()) return std::nullopt;
        return harness.startUp.held.last().context->target();
    }

    // Declared before the harness, so it is destroyed after it.
    lumaris::testing::OwnNetworkNamespace network_;
    int requests_ = 0;
    testing::ConnectionHarness harness;
};

TEST_F(RouteSelectionNetnsTest, APrivateAddressThatAnswersIsChosenThoughListedSecond) {
    QTcpServer publicHost;
    QTcpServer privateHost;
    // The public listener takes any free port, while the private one needs 48989, 1000 above
    // 47989, to fall into block 1.
    ASSERT_TRUE(publicHost.listen(QHostAddress(kPublic)));
    ASSERT_TRUE(privateHost.listen(QHostAddress(kPrivate), 48989));
    const QJsonArray addresses{QStringLiteral("%1:%2").arg(kPublic).arg(publicHost.serverPort()),
                               QStringLiteral("%1:48989").arg(kPrivate)};
    // The private host has a candidate in block 0 and, second, one in block 1 of its TCP port.
    const QJsonObject udpCandidates{
        {"video", QJsonArray{kPrivate + ":47998", kPublic + ":47998", kPrivate + ":48998"}},
        {"audio", QJsonArray{kPrivate + ":48000", kPublic + ":48000", kPrivate + ":49000"}},
        {"control", QJsonArray{kPrivate + ":47999", kPublic + ":47999", kPrivate + ":48999"}}};
    // Waits on the private listener, because that is the address expected to win.
    const auto target = selectRoute(addresses, udpCandidates, privateHost);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->localIp, kPrivate);
    EXPECT_EQ(target->localPort, 48989);
    // A private route carries the setup itself, even though public UDP candidates were published
    // too.
    EXPECT_FALSE(target->gameStreamControlViaSignaling);
    EXPECT_EQ(target->gameStreamUdpTargets, (std::vector<GameStreamUdpTarget>{{kPrivate, 48998, 49000, 48999}}))
        << "the private host's candidate in its TCP port's block";
    EXPECT_TRUE(publicHost.hasPendingConnections()) << "both addresses were probed at once";
}

TEST_F(RouteSelectionNetnsTest, WithOnlyThePublicAddressAnsweringSetupGoesThroughSignalingWhenUdpIsPublic) {
    QTcpServer publicHost;
    ASSERT_TRUE(publicHost.listen(QHostAddress(kPublic)));
    QTcpServer closed;
    // Listening and closing again yields a port on the private address where nothing listens, so
    // the probe there is refused. The port is read before closing, as a closed server reports 0.
    ASSERT_TRUE(closed.listen(QHostAddress(kPrivate)));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    const QJsonArray addresses{QStringLiteral("%1:%2").arg(kPrivate).arg(closedPort),
                               QStringLiteral("%1:%2").arg(kPublic).arg(publicHost.serverPort())};

    // The private candidate is published as well, but its TCP address does not answer, so only the
    // public one remains in the target.
    const auto relayed = selectRoute(addresses, blockZeroCandidates({kPrivate, kPublic}), publicHost);
    ASSERT_TRUE(relayed);
    EXPECT_TRUE(relayed->gameStreamControlViaSignaling);
    EXPECT_EQ(relayed->localIp, kPublic) << "the first public UDP candidate";
    EXPECT_EQ(relayed->localPort, 47989) << "the endpoint's port";
    EXPECT_EQ(relayed->gameStreamUdpTargets, (std::vector<GameStreamUdpTarget>{{kPublic, 47998, 48000, 47999}}));
    // The connections left from the first pass are drained before the second, since selectRoute
    // waits for a pending one and would otherwise find an old one and move the clock too early.
    harness.startUp.releaseAll();
    while (publicHost.hasPendingConnections()) delete publicHost.nextPendingConnection();

    const auto direct = selectRoute(addresses, blockZeroCandidates({kPrivate}), publicHost);
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->gameStreamControlViaSignaling) << "no public candidate: the public address directly";
    EXPECT_EQ(direct->localIp, kPublic);
    // The direct route keeps the port that was probed, unlike the relayed one above, which uses
    // the endpoint's port.
    EXPECT_EQ(direct->localPort, publicHost.serverPort());
    // The only candidate is on the private host, not on the chosen one, so no UDP target is left.
    EXPECT_TRUE(direct->gameStreamUdpTargets.empty());
}

}  // namespace
}  // namespace lumaris::app
