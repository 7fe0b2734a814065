#pragma once

#include <QObject>

#include <QCoroTask>

#include <functional>

#include "account/auth_notifier.hpp"
#include "ui/screens/login_screen.hpp"

namespace lumaris::app {

// The login page's logic: one sign-in at a time, its flag, and the way home after it succeeded.
// Failures are the sign-in service's to record; the page shows the error it left. Lives on the
// UI thread as long as the page; the notifier must outlive it.
class LoginController final : public QObject, public LoginIntents {
    Q_OBJECT

public:
    struct Actions {
        // True when the user is signed in afterwards.
        std::function<QCoro::Task<bool>()> signInWithGoogle;
        // Ends a sign-in still waiting for the browser; the pending sign-in then returns.
        std::function<void()> cancelDesktopSignIn;
        std::function<void(const QString& location)> go;
    };

    LoginController(const AuthNotifier& auth, Actions actions, QObject* parent = nullptr);

    LoginScreenState state() const;

    void signIn() override;
    void cancelSignIn() override;

Q_SIGNALS:
    void stateChanged(const lumaris::app::LoginScreenState& state);

private:
    QCoro::Task<> runSignIn();

    const AuthNotifier& auth_;
    Actions actions_;
    bool signingIn_ = false;
};

}  // namespace lumaris::app
