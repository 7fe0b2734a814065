#pragma once

#include <QObject>

#include <QCoroTask>

#include <memory>
#include <vector>

#include "core/async_event.hpp"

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
    // Routes pushed before are dropped.
    void go(const QString& location);
    // Shows `location` above the current route, which stays beneath it; completes once it is
    // popped or the router goes elsewhere.
    QCoro::Task<> push(QString location);
    // Back to the route beneath the pushed one; nothing when none is pushed.
    void pop();

Q_SIGNALS:
    void routeChanged(const lumaris::app::RouteMatch& route);
    void routePushed(const lumaris::app::RouteMatch& route);
    // `uncovered` is shown again.
    void routePopped(const lumaris::app::RouteMatch& uncovered);

private:
    void navigate(QString location, bool announce);

    const AuthNotifier& auth_;
    const ConsoleWriter console_;
    RouteMatch current_;
    struct Covered {
        RouteMatch route;
        std::shared_ptr<AsyncEvent> popped;
    };
    std::vector<Covered> covered_;
};

}  // namespace lumaris::app
