#include "core/http_exchange.hpp"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include "await_task.hpp"
#include "fake_clock.hpp"

namespace lumaris::app {
namespace {

using namespace std::chrono_literals;

// Qt emits finished a second time for a reply aborted by the deadline just as its connection
// fails; the exchange has ended by then and must not be woken again.
TEST(HttpExchange, AReplyThatFinishesAgainAfterItsDeadlineEndsTheExchangeOnce) {
    const HttpLimits limits{8s, 8s};
    QNetworkAccessManager network;
    testing::FakeClock clock;
    auto exchange =
        exchangeHttp(network, clock, QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:1/"))), "GET", {}, limits);
    const auto replies = network.findChildren<QNetworkReply*>();
    ASSERT_EQ(replies.size(), 1);
    const QPointer<QNetworkReply> reply = replies.front();

    clock.advance(limits.send);
    const auto response = testing::waitWithin(std::move(exchange));
    ASSERT_TRUE(response.has_value());
    ASSERT_FALSE(response->has_value());
    EXPECT_EQ(response->error(), QStringLiteral("request timed out after 8000 ms"));

    ASSERT_FALSE(reply.isNull());
    Q_EMIT reply->finished();
    for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(reply.isNull());
}

}  // namespace
}  // namespace lumaris::app
