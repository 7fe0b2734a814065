#pragma once

#include <QObject>

#include "account/auth_notifier.hpp"
#include "core/log_service.hpp"
#include "ui/route_table.hpp"

namespace lumaris::app {

// The application's router: it starts at "/", applies the sign-in redirect on every navigation
// and again on every change of the sign-in state, and reports each new route. Lives on the UI
// thread; the notifier must outlive it.
class Router final : public QObject {
    Q_OBJECT

public:
    explicit Router(const AuthNotifier& auth, ConsoleWriter console = printToConsole, QObject* parent = nullptr);

    const RouteMatch& current() const { return current_; }

    // Goes to `location`, or where the redirect sends it; a location no route matches is refused.
    void go(const QString& location);

Q_SIGNALS:
    void routeChanged(const lumaris::app::RouteMatch& route);

private:
    void navigate(QString location, bool announce);

    const AuthNotifier& auth_;
    const ConsoleWriter console_;
    RouteMatch current_;
};

}  // namespace lumaris::app
