/*
 * Tests the probe that keeps trying one TCP address until it connects or two seconds have passed.
 * A scripted connector stands in for the network and notes the start and limit of each attempt,
 * while a fake clock moves time, so the retry schedule can be checked to the millisecond. The last
 * test uses real sockets on the loopback address instead.
 */
#include <QTcpServer>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "connection/gamestream_tcp_probe.hpp"
#include "core/async_result.hpp"
#include "fake_clock.hpp"
#include "qt_printers.hpp"
#include "task_probe.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;
using RouteProbe = testing::TaskProbe<std::optional<GameStreamTcpRoute>>;

// A connector that records when each attempt started, with what limit, and answers as told.
struct ScriptedConnector {
    // The start is measured from the connector's creation; the limit is what the probe granted.
    struct Attempt {
        std::chrono::milliseconds at;
        std::chrono::milliseconds limit;
    };
    // Held by reference, so the clock must outlive the connector. It must also stay declared
    // before start, whose initializer reads it.
    testing::FakeClock& clock;
    const std::chrono::steady_clock::time_point start = clock.steadyNow();
    // Refuse at once; otherwise never answer before the limit runs out.
    bool refuse = true;
    // Counts from one, since it is compared after the attempt was appended, and takes precedence
    // over refusing.
    std::optional<int> connectOnAttempt;
    QList<Attempt> attempts;
    QStringList hosts;

    GameStreamTcpConnector connector() {
        // The lambda captures this, so the ScriptedConnector must outlive the probe; the tests
        // ensure it by declaring the connector first.
        return [this](QString host, int port,
                      std::chrono::milliseconds limit) -> QCoro::Task<std::expected<void, QString>> {
            attempts.append({std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start), limit});
            hosts.append(QStringLiteral("%1:%2").arg(host).arg(port));
            if (connectOnAttempt == attempts.size()) co_return std::expected<void, QString>{};
            if (refuse) co_return std::unexpected(QStringLiteral("Connection refused"));
            auto timedOut = std::make_shared<AsyncResult<bool>>();
            // The callback shares ownership of the result, so settling it is valid even if the
            // coroutine has gone by then.
            const auto timer = clock.startTimer(limit, [timedOut] { timedOut->settle(true); });
            co_await AsyncResult<bool>::wait(timedOut);
            co_return std::unexpected(QStringLiteral("no connection within the limit"));
        };
    }
};

TEST(GameStreamTcpProbe, ARefusingAddressIsRetriedEvery100MsForTwoSeconds) {
    testing::FakeClock clock;
    ScriptedConnector connector{clock};
    RouteProbe probe(probeGameStreamTcpRoute(clock, connector.connector(), QStringLiteral("10.0.0.5"), 47989));
    clock.advance(2s);
    ASSERT_TRUE(probe.settled());
    EXPECT_EQ(probe.value(), std::nullopt);
    // Attempts start at 0, 100, up to 1900 ms. At 2000 ms the budget is used up, so there is no
    // twenty-first.
    ASSERT_EQ(connector.attempts.size(), 20);
    for (int n = 0; n < 20; ++n) EXPECT_EQ(connector.attempts[n].at, n * 100ms) << "attempt " << n;
    EXPECT_EQ(connector.attempts.front().limit, 500ms);
    EXPECT_EQ(connector.hosts.front(), QStringLiteral("10.0.0.5:47989"));
}

TEST(GameStreamTcpProbe, AttemptsThatHangAreCutAt500MsAndTheLastGetsWhatIsLeft) {
    testing::FakeClock clock;
    ScriptedConnector connector{.clock = clock, .refuse = false};
    RouteProbe probe(probeGameStreamTcpRoute(clock, connector.connector(), QStringLiteral("10.0.0.5:48989"), 47989));
    // One millisecond before the end, the fourth attempt is still waiting.
    clock.advance(1999ms);
    EXPECT_FALSE(probe.settled());
    clock.advance(1ms);
    ASSERT_TRUE(probe.settled());
    EXPECT_EQ(probe.value(), std::nullopt);
    ASSERT_EQ(connector.attempts.size(), 4);
    EXPECT_EQ(connector.attempts[0].limit, 500ms);
    EXPECT_EQ(connector.attempts[1].at, 600ms) << "500 ms cut, then 100 ms apart";
    EXPECT_EQ(connector.attempts[3].at, 1800ms);
    // Attempts start 600 ms apart, at 0, 600, 1200 and 1800 ms, which leaves 2000 - 1800 = 200 ms
    // for the last.
    EXPECT_EQ(connector.attempts[3].limit, 200ms);
    EXPECT_EQ(connector.hosts.front(), QStringLiteral("10.0.0.5:48989")) << "the address's own port";
}

TEST(GameStreamTcpProbe, TheFirstAttemptThatConnectsGivesTheRoute) {
    testing::FakeClock clock;
    // The first two attempts, at 0 and 100 ms, are refused by default; the third connects at 200
    // ms.
    ScriptedConnector connector{.clock = clock, .connectOnAttempt = 3};
    RouteProbe probe(probeGameStreamTcpRoute(clock, connector.connector(), QStringLiteral("192.168.1.20"), 47989));
    clock.advance(200ms);
    ASSERT_TRUE(probe.settled());
    EXPECT_EQ(probe.value(), (GameStreamTcpRoute{"192.168.1.20", 47989}));
    EXPECT_EQ(connector.attempts.size(), 3);
}

TEST(GameStreamTcpProbe, RealSocketsReachAListenerAndNotAClosedPort) {
    testing::FakeClock clock;
    QTcpServer listener;
    // No port is given, so the system picks a free one.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QString open = QStringLiteral("127.0.0.1:%1").arg(listener.serverPort());
    // The fake clock stands still here, so the connection must succeed without a retry delay or
    // timeout passing.
    const auto reached = testing::waitWithin(probeGameStreamTcpRoute(clock, tcpConnectorOn(clock), open, 47989));
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, (GameStreamTcpRoute{"127.0.0.1", listener.serverPort()}));

    // Read before closing, because a closed server reports port 0.
    const quint16 closedPort = listener.serverPort();
    listener.close();
    RouteProbe closed(
        probeGameStreamTcpRoute(clock, tcpConnectorOn(clock), QStringLiteral("127.0.0.1:%1").arg(closedPort), 47989));
    // Each check moves the fake clock on; otherwise the two seconds would not run out and the
    // probe would keep retrying.
    ASSERT_TRUE(testing::waitUntil([&] {
        clock.advance(100ms);
        return closed.settled();
    }));
    EXPECT_EQ(closed.value(), std::nullopt);
}

}  // namespace
}  // namespace lumaris::app
