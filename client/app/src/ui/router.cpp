/*
 * Keeps the current route and a stack of the routes beneath pushed ones, and reports changes by
 * signals. A navigation follows decideRedirect until it names no further place, then stores the
 * match. Each push waits on an event held in the stack, which pop or a navigation elsewhere sets.
 */
#include "ui/router.hpp"

#include <QUrl>

#include "ui/ui_logging.hpp"

namespace lumaris::app {
namespace {

// Redirects that lead to further redirects are followed this many times at most.
constexpr int kRedirectLimit = 5;

}  // namespace

Router::Router(const AuthNotifier& auth, ConsoleWriter console, QObject* parent)
    : QObject(parent), auth_(auth), console_(std::move(console)) {
    // Nothing can be connected to the signals yet, so the first route is stored without being
    // announced.
    navigate(QStringLiteral("/"), false);
    connect(&auth_, &AuthNotifier::stateChanged, this, [this] { navigate(current_.location, true); });
}

void Router::go(const QString& location) {
    navigate(location, true);
}

void Router::navigate(QString location, bool announce) {
    location = QUrl(location).path();
    for (int redirects = 0; redirects <= kRedirectLimit; ++redirects) {
        const AuthState& state = auth_.state();
        const bool authenticated = state.user.has_value() && state.accessToken.has_value();
        console_(redirectCalledLine(location, authenticated, state.loading));
        const RedirectDecision decision = decideRedirect(state.loading, authenticated, location);
        if (decision.consoleLine) console_(*decision.consoleLine);
        if (!decision.location) break;
        location = *decision.location;
    }
    const std::optional<RouteMatch> match = matchRoute(location);
    if (!match) {
        qCWarning(appRootLog).noquote() << QStringLiteral("No route for ") + location;
        return;
    }
    // Arriving at the current route again, as after a sign-in change that moves nobody, leaves the
    // pushed routes in place.
    if (announce && *match == current_) return;
    current_ = *match;
    // The stack is emptied before the signal and the events, so a slot or a resumed waiter can
    // push again without its entry being dropped.
    const std::vector<Covered> dropped = std::exchange(covered_, {});
    if (announce) Q_EMIT routeChanged(current_);
    for (const Covered& covered : dropped) covered.popped->set();
}

QCoro::Task<> Router::push(QString location) {
    const std::optional<RouteMatch> match = matchRoute(QUrl(location).path());
    if (!match) {
        qCWarning(appRootLog).noquote() << QStringLiteral("No route for ") + location;
        co_return;
    }
    const auto popped = std::make_shared<AsyncEvent>();
    covered_.push_back({current_, popped});
    current_ = *match;
    Q_EMIT routePushed(current_);
    co_await popped->wait();
}

void Router::pop() {
    if (covered_.empty()) return;
    const Covered uncovered = covered_.back();
    covered_.pop_back();
    current_ = uncovered.route;
    Q_EMIT routePopped(current_);
    uncovered.popped->set();
}

}  // namespace lumaris::app
