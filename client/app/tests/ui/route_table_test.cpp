/*
 * Tables for the two functions that steer navigation: one decides from the sign-in state whether a
 * location has to be replaced, the other turns a location into a named route. A redirect decision
 * carries a target and a console line, and either may be empty, so the logging is fixed along with
 * the move.
 */
#include <gtest/gtest.h>

#include "ui/route_table.hpp"

namespace lumaris::app {
namespace {

TEST(RouteTable, TheSignInRedirect) {
    const QString none;
    // Loading is judged first: then the sign-in flag changes nothing, /splash and /login stay
    // without a line, and the other rows go to /splash. Once loaded, /splash leads on to / or
    // /login, a signed-out user goes to /login, and a signed-in one leaves /login for /. Staying
    // put after loading does log a line, the "null" one.
    const struct {
        bool loading;
        const char* location;
        bool authenticated;
        std::optional<QString> target;
        std::optional<QString> line;
    } cases[] = {
        {true, "/splash", false, std::nullopt, std::nullopt},
        {true, "/splash", true, std::nullopt, std::nullopt},
        {true, "/", false, QStringLiteral("/splash"), QStringLiteral("[ROUTER] -> /splash (loading)")},
        {true, "/remote/s1", true, QStringLiteral("/splash"), QStringLiteral("[ROUTER] -> /splash (loading)")},
        // A sign-in started on the login page marks the state as loading; the page stays.
        {true, "/login", false, std::nullopt, std::nullopt},
        {false, "/splash", true, QStringLiteral("/"), QStringLiteral("[ROUTER] -> / (from splash)")},
        {false, "/splash", false, QStringLiteral("/login"), QStringLiteral("[ROUTER] -> /login (from splash)")},
        {false, "/", false, QStringLiteral("/login"), QStringLiteral("[ROUTER] -> /login (not authenticated)")},
        {false, "/remote/s1", false, QStringLiteral("/login"),
         QStringLiteral("[ROUTER] -> /login (not authenticated)")},
        {false, "/login", false, std::nullopt, QStringLiteral("[ROUTER] -> null (no redirect)")},
        {false, "/login", true, QStringLiteral("/"), QStringLiteral("[ROUTER] -> / (authenticated on login)")},
        {false, "/", true, std::nullopt, QStringLiteral("[ROUTER] -> null (no redirect)")},
        {false, "/files/s1", true, std::nullopt, QStringLiteral("[ROUTER] -> null (no redirect)")},
    };
    for (const auto& c : cases) {
        // Loading comes before authenticated here, while redirectCalledLine() below takes them the
        // other way round. Both are bool, so a swap would still compile.
        const RedirectDecision decision = decideRedirect(c.loading, c.authenticated, QString::fromLatin1(c.location));
        // The parentheses keep the comma inside the braces from splitting the macro's arguments.
        EXPECT_EQ(decision, (RedirectDecision{c.target, c.line}))
            << c.location << " loading=" << c.loading << " authenticated=" << c.authenticated;
    }
    EXPECT_EQ(redirectCalledLine(QStringLiteral("/host"), true, false),
              QStringLiteral("[ROUTER] redirect called: location=/host, isAuthenticated=true, isLoading=false"));
}

TEST(RouteTable, EightLocationsAreMatchedAndNothingElse) {
    // An id is exactly one non-empty segment: "/remote/abc-1" gives "abc-1", while "/remote/" and
    // "/remote/a/b" match nothing. Fixed paths are compared whole, so "/hosts" is not taken for
    // "/host".
    const struct {
        const char* location;
        std::optional<RouteMatch> match;
    } cases[] = {
        {"/", RouteMatch{QStringLiteral("home"), QStringLiteral("/"), {}}},
        {"/splash", RouteMatch{QStringLiteral("splash"), QStringLiteral("/splash"), {}}},
        {"/login", RouteMatch{QStringLiteral("login"), QStringLiteral("/login"), {}}},
        {"/host", RouteMatch{QStringLiteral("host"), QStringLiteral("/host"), {}}},
        {"/devices", RouteMatch{QStringLiteral("devices"), QStringLiteral("/devices"), {}}},
        {"/settings", RouteMatch{QStringLiteral("settings"), QStringLiteral("/settings"), {}}},
        {"/remote/abc-1",
         RouteMatch{QStringLiteral("remote"), QStringLiteral("/remote/abc-1"), QStringLiteral("abc-1")}},
        {"/files/abc-1", RouteMatch{QStringLiteral("files"), QStringLiteral("/files/abc-1"), QStringLiteral("abc-1")}},
        {"/remote/", std::nullopt},
        {"/remote/a/b", std::nullopt},
        {"/hosts", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(matchRoute(QString::fromLatin1(c.location)), c.match) << c.location;
}

}  // namespace
}  // namespace lumaris::app
