/*
 * Shows one screen at a time in a layout without margins and lets the router decide which. A
 * changed route replaces the screen and drops all covered ones, a pushed route hides the screen
 * and keeps it on a stack, and a popped route brings the top of that stack back. Screens are
 * created by route name as children of this widget, and screen_ is the one now in the layout.
 */
#include "ui/lumaris_remote_app.hpp"

#include <QApplication>
#include <QVBoxLayout>

#include "ui/login_controller.hpp"
#include "ui/route_screens.hpp"
#include "ui/screens/login_screen.hpp"
#include "ui/screens/pending_route_screen.hpp"
#include "ui/screens/splash_screen.hpp"
#include "ui/widgets/app_icon.hpp"

namespace lumaris::app {
namespace {

const QString kWindowTitle = QStringLiteral("Lumaris Remote");

}  // namespace

LumarisRemoteApp::LumarisRemoteApp(AppContainer& container, ConsoleWriter console, QWidget* parent)
    : QWidget(parent),
      container_(container),
      theme_(AppTheme::system()),
      router_(container.authNotifier(), std::move(console)),
      availability_({
          .auth = container.authNotifier(),
          .settings = container.settings(),
          .hosting = container.hosting(),
          .clock = container.clock(),
          .isSecondaryWindow = container.window().isSecondaryWindow,
          .reportError = [&container](std::exception_ptr error) { container.reportUncaught(std::move(error)); },
      }),
      layout_(new QVBoxLayout(this)) {
    applyTheme(*this, theme_);
    layout_->setContentsMargins(0, 0, 0, 0);
    window()->setWindowTitle(kWindowTitle);
    window()->setWindowIcon(AppIcon::windowIcon());
    connect(&router_, &Router::routeChanged, this, &LumarisRemoteApp::showRoute);
    connect(&router_, &Router::routePushed, this, &LumarisRemoteApp::coverRoute);
    connect(&router_, &Router::routePopped, this, &LumarisRemoteApp::uncoverRoute);
    // The connections above report only later changes, so the route the router already holds is
    // shown by hand.
    showRoute(router_.current());
}

LumarisRemoteApp::~LumarisRemoteApp() = default;

void LumarisRemoteApp::showRoute(const RouteMatch& route) {
    QWidget* next = screenFor(route);
    // The stack is emptied before its screens are scheduled for deletion. The deletion waits for
    // the event loop because the change can come from the old screen's own objects: the login
    // controller, a child of its screen, calls go() from inside its coroutine.
    for (QWidget* covered : std::exchange(covered_, {})) covered->deleteLater();
    if (screen_ != nullptr) {
        layout_->removeWidget(screen_);
        screen_->deleteLater();
    }
    place(next);
}

void LumarisRemoteApp::coverRoute(const RouteMatch& route) {
    QWidget* next = screenFor(route);
    // A session's view keeps the focus when hidden (it takes every key, Tab too), so the keys
    // meant for the screen that covers it would reach the host.
    const bool focused = screen_ != nullptr && screen_->isAncestorOf(QApplication::focusWidget());
    if (screen_ != nullptr) {
        layout_->removeWidget(screen_);
        screen_->hide();
        covered_.push_back(screen_);
    }
    place(next);
    // The focus was looked up before the old screen was hidden, since hiding a widget can move it.
    // It is taken over only from the covered screen, not from a widget elsewhere.
    if (focused) next->setFocus();
}

// Undoes the latest coverRoute(): with A covered by B and B by C, the first pop deletes C and
// shows B, the next deletes B and shows A. With nothing covered the current screen stays.
void LumarisRemoteApp::uncoverRoute() {
    if (covered_.empty()) return;
    if (screen_ != nullptr) {
        layout_->removeWidget(screen_);
        screen_->deleteLater();
    }
    QWidget* uncovered = covered_.back();
    covered_.pop_back();
    place(uncovered);
    // A hidden screen still remembers which of its children had the focus last; it is null when
    // none had.
    if (QWidget* last = uncovered->focusWidget()) last->setFocus();
}

// Does not touch the previous screen, so callers must have removed it from the layout first.
void LumarisRemoteApp::place(QWidget* screen) {
    screen_ = screen;
    layout_->addWidget(screen_);
    screen_->show();
}

// The caller gets a new widget on each call. A name that matches nothing gets the pending screen,
// which leaves the code below the checks to the login route alone.
QWidget* LumarisRemoteApp::screenFor(const RouteMatch& route) {
    if (route.name == u"splash") return new SplashScreen(this);
    if (route.name == u"home") return makeHomeScreen(container_, router_, this);
    if (route.name == u"host") return makeHostScreen(container_, router_, this);
    if (route.name == u"devices") return makeDevicesScreen(container_, router_, this);
    if (route.name == u"settings") return makeSettingsScreen(container_, router_, this);
    if (route.name == u"remote") return makeRemoteScreen(container_, router_, route.sessionId, this);
    if (route.name == u"files") return makeFileBrowserScreen(container_, router_, route.sessionId, this);
    if (route.name != u"login") return new PendingRouteScreen(route.name, this);

    AuthService& auth = container_.authService();
    auto* controller = new LoginController(container_.authNotifier(),
                                           {
                                               .signInWithGoogle = [&auth] { return auth.signInWithGoogle(); },
                                               .cancelDesktopSignIn = [&auth] { auth.cancelDesktopSignIn(); },
                                               .go = [this](const QString& location) { router_.go(location); },
                                           });
    auto* screen = new LoginScreen(*controller, this);
    // The screen takes a reference to the controller, so the controller is created first and then
    // handed to the screen as a child. Both are deleted together, the screen's own part before its
    // children.
    controller->setParent(screen);
    connect(controller, &LoginController::stateChanged, screen, &LoginScreen::showState);
    // The signal tells only of changes, so the first state is passed on directly.
    screen->showState(controller->state());
    return screen;
}

}  // namespace lumaris::app
