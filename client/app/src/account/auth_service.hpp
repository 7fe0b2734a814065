#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <expected>

#include "account/auth_notifier.hpp"
#include "account/browser_opener.hpp"
#include "account/desktop_sign_in.hpp"
#include "core/clock.hpp"
#include "core/http_exchange.hpp"
#include "core/preference_store.hpp"
#include "core/service_request.hpp"
#include "core/settings_notifier.hpp"

class QNetworkAccessManager;

namespace lumaris::app {

struct AuthServiceOptions {
    BrowserOpener openBrowser = [](QUrl url) { return openInSystemBrowser(std::move(url)); };
};

// Signs the user in through the system browser (authorisation code with PKCE), exchanges the code
// at the service for its own tokens, keeps them fresh and signs out or deletes the account. Its
// HTTP client attaches the access token to every request and answers a 401 with one refresh and
// one retry. Refreshes are single flight. Lives on the UI thread.
class AuthService final : public QObject {
    Q_OBJECT

public:
    AuthService(AuthNotifier& notifier, const SettingsNotifier& settings, PreferenceStore& store,
                QNetworkAccessManager& network, Clock& clock, AuthServiceOptions options = {});
    ~AuthService() override;

    // Restores the stored session at start and refreshes an access token that has expired.
    QCoro::Task<> restoreStoredAuth();

    // True when signed in; otherwise the state carries the error. A call while a sign-in runs
    // answers false at once and leaves the running one alone.
    QCoro::Task<bool> signInWithGoogle();
    void cancelDesktopSignIn();

    // True without a readable access token, or from 60 s before its expiry.
    bool isTokenExpired() const;
    QCoro::Task<TokenRefreshResult> refreshAccessTokenDetailed();
    // True on success; rejected credentials sign the user out first.
    QCoro::Task<bool> refreshAccessToken();
    void forceLogoutDueToExpiredToken();

    void signOut();
    QCoro::Task<bool> deleteAccount();

    // The service client: the access token on every request; a 401 answered with a refresh and,
    // when that succeeds, one retry with the new token.
    QCoro::Task<std::expected<HttpResponse, QString>> send(ServiceCall call);

Q_SIGNALS:
    void refreshSettled(lumaris::app::TokenRefreshResult result);

private:
    enum class On401 { Refresh, Return };

    QCoro::Task<std::expected<HttpResponse, QString>> sendWith(ServiceCall call, On401 on401);
    QCoro::Task<std::expected<HttpResponse, QString>> sendOnce(ServiceCall call);
    QCoro::Task<TokenRefreshResult> requestRefresh();
    QCoro::Task<QString> googleClientId();
    QCoro::Task<bool> signInDesktop();
    QCoro::Task<bool> exchangeCode(AuthorizationGrant grant);
    bool failSignIn(const QString& error);

    AuthNotifier& notifier_;
    const SettingsNotifier& settings_;
    PreferenceStore& store_;
    QNetworkAccessManager& network_;
    Clock& clock_;
    const AuthServiceOptions options_;
    QString clientId_;
    bool refreshing_ = false;
    bool signingIn_ = false;
    DesktopSignIn* desktopSignIn_ = nullptr;
};

}  // namespace lumaris::app
