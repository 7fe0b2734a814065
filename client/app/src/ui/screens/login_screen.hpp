#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace lumaris::app {

class FilledButton;

// What the login page shows.
struct LoginScreenState {
    bool signingIn = false;
    // The sign-in service's last error.
    std::optional<QString> error;
    // The waiting sign-in's address, when the browser could not be opened on it.
    std::optional<QString> signInAddress;

    bool operator==(const LoginScreenState&) const = default;
};

// What the login page asks for.
class LoginIntents {
public:
    virtual ~LoginIntents() = default;
    virtual void signIn() = 0;
    virtual void cancelSignIn() = 0;
};

// The page at "/login": one action, signing in with Google in the browser, the service's last
// error, and while a sign-in waits for the browser, a way to cancel it; when the browser could not
// be opened, the address to open by hand with a way to copy it. At most 380 wide, centred.
class LoginScreen final : public QWidget {
public:
    explicit LoginScreen(LoginIntents& intents, QWidget* parent = nullptr);

    void showState(const LoginScreenState& state);

protected:
    void showEvent(QShowEvent* event) override;

private:
    LoginIntents& intents_;
    LoginScreenState state_;
    QLabel* error_;
    FilledButton* signIn_;
    QPushButton* cancel_;
    QLabel* browserHint_;
    QWidget* manualAddress_;
    QLabel* address_;
};

}  // namespace lumaris::app
