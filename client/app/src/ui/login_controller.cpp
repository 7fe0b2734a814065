#include "ui/login_controller.hpp"

#include <QPointer>

namespace lumaris::app {

LoginController::LoginController(const AuthNotifier& auth, Actions actions, QObject* parent)
    : QObject(parent), auth_(auth), actions_(std::move(actions)) {
    connect(&auth_, &AuthNotifier::stateChanged, this, [this] { Q_EMIT stateChanged(state()); });
}

LoginScreenState LoginController::state() const {
    return {.signingIn = signingIn_, .error = auth_.state().error, .signInAddress = auth_.state().signInAddress};
}

void LoginController::signIn() {
    if (signingIn_) return;
    // The task ends on its own; the page may be gone by then.
    runSignIn();
}

void LoginController::cancelSignIn() {
    actions_.cancelDesktopSignIn();
}

QCoro::Task<> LoginController::runSignIn() {
    signingIn_ = true;
    Q_EMIT stateChanged(state());
    const QPointer<LoginController> self(this);
    bool signedIn = false;
    try {
        signedIn = co_await actions_.signInWithGoogle();
    } catch (...) {
        // The service records its own failures; one that escaped it leaves the page idle.
    }
    if (!self) co_return;
    signingIn_ = false;
    Q_EMIT stateChanged(state());
    if (signedIn) actions_.go(QStringLiteral("/"));
}

}  // namespace lumaris::app
