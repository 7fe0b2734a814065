/*
 * Pure navigation rules: which route a location names, and where the sign-in state sends it
 * instead. Fixed paths are tested by equality, session paths by prefix. decideRedirect compares
 * whole strings, so its caller must first cut a location down to its path, as Router::navigate
 * does. The console text it returns is left for the caller to print.
 */
#include "ui/route_table.hpp"

#include <QUrl>

#include <array>

namespace lumaris::app {
namespace {

struct FixedRoute {
    const char* name;
    const char* path;
};

constexpr std::array<FixedRoute, 6> kFixedRoutes{{
    {"splash", "/splash"},
    {"login", "/login"},
    {"home", "/"},
    {"host", "/host"},
    {"devices", "/devices"},
    {"settings", "/settings"},
}};

constexpr std::array<FixedRoute, 2> kSessionRoutes{{
    {"remote", "/remote/"},
    {"files", "/files/"},
}};

const QString kSplash = QStringLiteral("/splash");
const QString kLogin = QStringLiteral("/login");
const QString kRouteTableHome = QStringLiteral("/");

QString text(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

std::optional<RouteMatch> matchRoute(const QString& location) {
    const QString path = QUrl(location).path();
    for (const FixedRoute& route : kFixedRoutes) {
        if (path == QLatin1String(route.path)) return RouteMatch{QString::fromLatin1(route.name), location, {}};
    }
    for (const FixedRoute& route : kSessionRoutes) {
        const QLatin1String prefix(route.path);
        if (!path.startsWith(prefix)) continue;
        const QString sessionId = path.mid(prefix.size());
        // For "/remote/abc" the rest is "abc". An empty rest, as in "/remote/", or one with
        // another slash, as in "/remote/a/b", matches nothing.
        if (sessionId.isEmpty() || sessionId.contains(u'/')) return std::nullopt;
        return RouteMatch{QString::fromLatin1(route.name), location, sessionId};
    }
    return std::nullopt;
}

// Gives one step, not the final place: signed out and loaded, "/splash" yields "/login", and
// asking again there yields no location, which ends the caller's loop.
RedirectDecision decideRedirect(bool loading, bool authenticated, const QString& location) {
    if (loading) {
        if (location == kSplash || location == kLogin) return {};
        return {kSplash, QStringLiteral("[ROUTER] -> /splash (loading)")};
    }
    if (location == kSplash) {
        const QString target = authenticated ? kRouteTableHome : kLogin;
        return {target, QStringLiteral("[ROUTER] -> ") + target + QStringLiteral(" (from splash)")};
    }
    if (!authenticated && location != kLogin) return {kLogin, QStringLiteral("[ROUTER] -> /login (not authenticated)")};
    if (authenticated && location == kLogin)
        return {kRouteTableHome, QStringLiteral("[ROUTER] -> / (authenticated on login)")};
    return {std::nullopt, QStringLiteral("[ROUTER] -> null (no redirect)")};
}

QString redirectCalledLine(const QString& location, bool authenticated, bool loading) {
    return QStringLiteral("[ROUTER] redirect called: location=%1, isAuthenticated=%2, isLoading=%3")
        .arg(location, text(authenticated), text(loading));
}

}  // namespace lumaris::app
