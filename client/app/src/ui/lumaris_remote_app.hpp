#pragma once

#include <QWidget>

#include <vector>

#include "ui/app_container.hpp"
#include "ui/app_theme.hpp"
#include "ui/availability_sync.hpp"
#include "ui/router.hpp"

class QVBoxLayout;

namespace lumaris::app {

// The application's root: the theme that follows the system, the router's current screen, and
// the availability sync that keeps this device reachable. Lives on the UI thread; the container
// must outlive it.
class LumarisRemoteApp final : public QWidget {
public:
    LumarisRemoteApp(AppContainer& container, ConsoleWriter console, QWidget* parent = nullptr);
    ~LumarisRemoteApp() override;

    Router& router() { return router_; }

private:
    void showRoute(const RouteMatch& route);
    // A pushed route's screen goes above the current one, which stays, hidden, until it is popped.
    void coverRoute(const RouteMatch& route);
    void uncoverRoute();
    void place(QWidget* screen);
    QWidget* screenFor(const RouteMatch& route);

    AppContainer& container_;
    const ThemeData theme_;
    Router router_;
    AvailabilitySync availability_;
    QVBoxLayout* layout_;
    QWidget* screen_ = nullptr;
    std::vector<QWidget*> covered_;
};

}  // namespace lumaris::app
