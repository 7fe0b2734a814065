/*
 * Checks that the current route follows the sign-in state. A change in the notifier or a call of
 * go() runs the redirect decision, and a redirect is decided again at its target until no further
 * move is asked for. Each pass writes to a console callback, whose lines the fixture collects, so
 * the tests see the passes as well as the final route.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "account/auth_notifier.hpp"
#include "fake_clock.hpp"
#include "memory_preference_store.hpp"
#include "ui/router.hpp"

namespace lumaris::app {
namespace {

const AuthUser kUser{QStringLiteral("u1"), QStringLiteral("dev.user@example.com"), QStringLiteral("Dev"), {}};

class RouterTest : public ::testing::Test {
protected:
    // Hands over the lines so far and leaves the list empty, so each check sees only what came
    // after the last one.
    QStringList takeConsole() { return std::exchange(console_, {}); }

    testing::MemoryPreferenceStore store_;
    testing::FakeClock clock_;
    AuthNotifier auth_{store_, clock_};
    // Must be declared before `router_`, which already logs its first redirect while it is being
    // constructed.
    QStringList console_;
    Router router_{auth_, [this](const QString& line) { console_ << line; }};
};

TEST_F(RouterTest, StartsOnTheSplashWhileTheSignInStateLoadsThenFollowsIt) {
    EXPECT_EQ(router_.current().name, QStringLiteral("splash"));
    // Two passes give three lines: / is sent to /splash, and /splash is then kept, which logs no
    // result while loading.
    EXPECT_EQ(takeConsole(), (QStringList{
                                 "[ROUTER] redirect called: location=/, isAuthenticated=false, isLoading=true",
                                 "[ROUTER] -> /splash (loading)",
                                 "[ROUTER] redirect called: location=/splash, isAuthenticated=false, isLoading=true",
                             }));
    // Created after the router, so the move to the splash page is not counted.
    QSignalSpy routes(&router_, &Router::routeChanged);

    auth_.restoreStoredAuth();
    EXPECT_EQ(router_.current().name, QStringLiteral("login"));
    // Here the second pass has a result line too, because loading is over: four lines.
    EXPECT_EQ(takeConsole(), (QStringList{
                                 "[ROUTER] redirect called: location=/splash, isAuthenticated=false, isLoading=false",
                                 "[ROUTER] -> /login (from splash)",
                                 "[ROUTER] redirect called: location=/login, isAuthenticated=false, isLoading=false",
                                 "[ROUTER] -> null (no redirect)",
                             }));

    // Signing in marks the state as loading: the login page stays for the browser step.
    auth_.setLoading();
    EXPECT_EQ(router_.current().name, QStringLiteral("login"));
    auth_.setAuth(kUser, QStringLiteral("access"), QStringLiteral("refresh"));
    EXPECT_EQ(router_.current().name, QStringLiteral("home"));
    EXPECT_EQ(routes.size(), 2) << "login, then home";

    router_.go(QStringLiteral("/remote/s-1"));
    EXPECT_EQ(router_.current(), (RouteMatch{"remote", "/remote/s-1", "s-1"}));
    // Signing out alone moves the router off the remote page; no go() is involved.
    auth_.signOut();
    EXPECT_EQ(router_.current().name, QStringLiteral("login"));
}

TEST_F(RouterTest, ANavigationIsRedirectedAndAnUnknownLocationRefused) {
    auth_.restoreStoredAuth();
    router_.go(QStringLiteral("/remote/s-1"));
    EXPECT_EQ(router_.current().name, QStringLiteral("login")) << "signed out";

    auth_.setAuth(kUser, QStringLiteral("access"), QStringLiteral("refresh"));
    router_.go(QStringLiteral("/login"));
    EXPECT_EQ(router_.current().name, QStringLiteral("home"));
    router_.go(QStringLiteral("/settings?tab=1"));
    // The query is dropped, and the stored location is the bare path.
    EXPECT_EQ(router_.current().location, QStringLiteral("/settings"));
    router_.go(QStringLiteral("/nowhere"));
    // An unknown location leaves the current route as it was, with no fallback to the home page.
    EXPECT_EQ(router_.current().location, QStringLiteral("/settings"));
}

}  // namespace
}  // namespace lumaris::app
