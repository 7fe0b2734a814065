#include <gtest/gtest.h>

#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>

#include "await_task.hpp"
#include "core/http_exchange.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "task_probe.hpp"
#include "ui/app_container.hpp"

namespace lumaris::app {
namespace {

// A request still in flight when the program ends must end with it: a call left waiting would
// never finish, and everything it holds would stay behind.
TEST(AppContainerTest, RequestsInFlightEndWhenTheContainerGoes) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> accepted;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { accepted << silent.nextPendingConnection(); });

    testing::MemoryPreferenceStore store;
    testing::FakeClock clock;
    LogService log(clock, {});
    auto container = std::make_unique<AppContainer>(AppContainer::Parts{.store = store, .clock = clock, .log = log});
    const QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/devices").arg(silent.serverPort())));
    const testing::TaskProbe<std::expected<HttpResponse, QString>> exchange(
        exchangeHttp(container->network(), clock, request, "GET", {},
                     HttpLimits{.send = std::chrono::seconds(30), .response = std::chrono::seconds(30)}));
    ASSERT_TRUE(testing::waitUntil([&] { return !accepted.isEmpty(); }));
    EXPECT_FALSE(exchange.settled());

    container.reset();
    ASSERT_TRUE(exchange.settled());
    ASSERT_TRUE(exchange.succeeded());
    EXPECT_FALSE(exchange.value().has_value());
}

}  // namespace
}  // namespace lumaris::app
