#pragma once

#include <QString>

#include <optional>

namespace lumaris::app {

// One of the application's eight locations, matched: the route's name, the location itself and,
// for "remote" and "files", the session id from the path.
struct RouteMatch {
    QString name;
    QString location;
    QString sessionId;

    bool operator==(const RouteMatch&) const = default;
};

// "/splash", "/login", "/", "/host", "/devices", "/settings", "/remote/<id>", "/files/<id>"; a
// query or fragment is ignored; nothing for any other path.
std::optional<RouteMatch> matchRoute(const QString& location);

struct RedirectDecision {
    // Where to go instead; nothing to stay.
    std::optional<QString> location;
    // What the router prints about it, if anything.
    std::optional<QString> consoleLine;

    bool operator==(const RedirectDecision&) const = default;
};

// The sign-in redirect. While the sign-in state loads, every location but the splash and login
// screens shows the splash screen (a sign-in started on the login screen stays there); once
// loaded, a signed-out user goes to "/login" and a signed-in one leaves the splash and login
// screens for "/".
RedirectDecision decideRedirect(bool loading, bool authenticated, const QString& location);

// "[ROUTER] redirect called: location=..., isAuthenticated=..., isLoading=...".
QString redirectCalledLine(const QString& location, bool authenticated, bool loading);

}  // namespace lumaris::app
