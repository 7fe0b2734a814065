/*
 * Follows a pushed route from push to completion, watching the router's signals and the coroutine
 * that awaits the push. The test never turns an event loop, so each check right after pop() or
 * go() also shows that the waiting coroutine resumes inside that call.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "account/auth_notifier.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "ui/router.hpp"

// A route pushed above the current one, as the remote page opens the file browser: the page
// beneath stays, and the push completes when the route is popped or the router goes elsewhere.
namespace lumaris::app {
namespace {

class RouterPushTest : public ::testing::Test {
protected:
    // Restoring ends the loading state and signing in lifts the redirect to the login page. Both
    // have to come before go(), or the router would not end on the remote page.
    void SetUp() override {
        auth_.restoreStoredAuth();
        auth_.setAuth({QStringLiteral("u1"), QStringLiteral("dev.user@example.com"), QStringLiteral("Dev"), {}},
                      QStringLiteral("access"), QStringLiteral("refresh"));
        router_.go(QStringLiteral("/remote/s-1"));
    }

    testing::MemoryPreferenceStore store_;
    testing::FakeClock clock_;
    // Built from the store and the clock and used by the router, so the order of these members
    // matters.
    AuthNotifier auth_{store_, clock_};
    Router router_{auth_, [](const QString&) {}};
};

TEST_F(RouterPushTest, APushedRouteCompletesWhenPoppedOrLeft) {
    QSignalSpy changed(&router_, &Router::routeChanged);
    QSignalSpy popped(&router_, &Router::routePopped);
    bool returned = false;
    // The router and the flag are parameters, not captures: the lambda object dies at the end of
    // this statement, while the suspended coroutine lives on and would be left with dangling
    // captures.
    auto pushed = [](Router& router, bool& returned) -> QCoro::Task<> {
        auto shown = router.push(QStringLiteral("/files/s-1"));
        co_await std::move(shown);
        returned = true;
    }(router_, returned);
    EXPECT_EQ(router_.current(), (RouteMatch{"files", "/files/s-1", "s-1"}));
    EXPECT_FALSE(returned);
    EXPECT_EQ(changed.size(), 0) << "the page beneath is not replaced";

    auth_.setAuth({QStringLiteral("u1"), QStringLiteral("dev.user@example.com"), QStringLiteral("Dev"), {}},
                  QStringLiteral("access-2"), QStringLiteral("refresh"));
    EXPECT_FALSE(returned) << "a refreshed token keeps the pushed page";

    router_.pop();
    EXPECT_TRUE(returned);
    EXPECT_EQ(router_.current().name, QStringLiteral("remote"));
    EXPECT_EQ(popped.size(), 1);
    // Nothing is pushed any more, so this pop must leave the remote page in place.
    router_.pop();
    EXPECT_EQ(router_.current().name, QStringLiteral("remote"));

    returned = false;
    auto again = [](Router& router, bool& returned) -> QCoro::Task<> {
        auto shown = router.push(QStringLiteral("/files/s-1"));
        co_await std::move(shown);
        returned = true;
    }(router_, returned);
    // Leaving by go() has to complete the push as well, or its awaiting coroutine would stay
    // suspended.
    router_.go(QStringLiteral("/"));
    EXPECT_TRUE(returned);
    EXPECT_EQ(router_.current().name, QStringLiteral("home"));
}

}  // namespace
}  // namespace lumaris::app
