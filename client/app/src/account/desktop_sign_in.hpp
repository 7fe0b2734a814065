#pragma once

#include <QObject>
#include <QString>
#include <QUrlQuery>

#include <QCoroTask>

#include <expected>
#include <memory>
#include <optional>

#include "account/browser_opener.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

class SignInListener;

enum class DesktopSignInError { PortBusy, Cancelled, SecurityCheckFailed, NoAuthorizationCode };

// The text the sign-in screen shows.
QString message(DesktopSignInError error);

// What the service needs to exchange the code for its tokens.
struct AuthorizationGrant {
    QString code;
    QString redirectUri;
    QString codeVerifier;
};

// One sign-in through the system browser, up to the authorisation code: PKCE parameters, the
// loopback listener, the heartbeat watchdog, the browser, and the wait for the redirect (at most
// 180 s). The listener keeps answering (later redirects get 409) until close() or destruction.
// Lives on the UI thread; used once.
class DesktopSignIn final : public QObject {
    Q_OBJECT

public:
    // The redirect URI registered with the identity provider, and the origin the browser opens.
    static const QString kRedirectUri;

    DesktopSignIn(Clock& clock, BrowserOpener openBrowser, QString authorizationHost, QObject* parent = nullptr);
    ~DesktopSignIn() override;

    QCoro::Task<std::expected<AuthorizationGrant, DesktopSignInError>> authorize(QString clientId);
    // Ends a wait for the redirect without a code; nothing once it has ended.
    void cancel();
    // Stops the watchdog and closes the listener.
    void close();

Q_SIGNALS:
    void waitEnded();
    // The browser could not be opened on the sign-in's address; the sign-in goes on waiting for it.
    void browserUnavailable(const QUrl& address);

private:
    QCoro::Task<> openBrowser();
    void endWait();
    void watchHeartbeats();

    Clock& clock_;
    const BrowserOpener openBrowser_;
    const QString authorizationHost_;
    std::unique_ptr<SignInListener> listener_;
    std::unique_ptr<ClockTimer> watchdog_;
    std::unique_ptr<ClockTimer> deadline_;
    std::optional<QUrlQuery> redirect_;
    bool waitEnded_ = false;
};

}  // namespace lumaris::app
