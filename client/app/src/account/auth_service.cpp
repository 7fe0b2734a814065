/*
 * Runs sign-in, token refresh and account requests as coroutines that send through sendWith and
 * sendOnce. Tokens are not kept here: a successful code exchange or refresh hands them to the
 * notifier, and sendOnce reads the access token back from its state for each request. A 401 on an
 * ordinary call leads to a refresh and, on success, to a second sendOnce; the code exchange and
 * the refresh itself opt out of that path. signingIn_ and refreshing_ are plain flags that hold
 * across co_await points, which is enough because the code stays on one thread.
 */
#include "account/auth_service.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include <QCoroSignal>

#include "account/access_token.hpp"

namespace lumaris::app {
namespace {

// Sign-in waits for this lookup and can fall back on a cached or configured ID, so its limits are
// the shortest.
constexpr HttpLimits kConfigLimits{.send = std::chrono::seconds(5), .response = std::chrono::seconds(5)};
constexpr HttpLimits kCodeExchangeLimits{.send = std::chrono::seconds(30), .response = std::chrono::seconds(30)};
constexpr HttpLimits kRefreshLimits{.send = std::chrono::seconds(15), .response = std::chrono::seconds(15)};
constexpr HttpLimits kDefaultLimits{.send = std::chrono::seconds(15), .response = std::chrono::seconds(30)};
constexpr auto kExpiryMargin = std::chrono::seconds(60);
const QString kCachedClientIdKey = QStringLiteral("cached_google_client_id");

// 408 and 429 say "not now", not "not you".
bool rejectsCredentials(int status) {
    // For example, 401 or 403 makes requestRefresh report InvalidCredentials, while 429 or 503
    // becomes a transient failure, which does not sign the user out.
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

}  // namespace

// Keeps references to the first five arguments, which must therefore outlive the service; only the
// options are owned.
AuthService::AuthService(AuthNotifier& notifier, const SettingsNotifier& settings, PreferenceStore& store,
                         QNetworkAccessManager& network, Clock& clock, AuthServiceOptions options)
    : notifier_(notifier),
      settings_(settings),
      store_(store),
      network_(network),
      clock_(clock),
      options_(std::move(options)) {}

AuthService::~AuthService() = default;

// On success requestRefresh has already passed the new session to setAuth before
// finishStartupRefresh is called. The detailed variant is used so that the notifier receives the
// exact result and decides what becomes of the stored session.
QCoro::Task<> AuthService::restoreStoredAuth() {
    if (notifier_.restoreStoredAuth() != AuthNotifier::Restored::NeedsRefresh) co_return;
    const TokenRefreshResult result = co_await refreshAccessTokenDetailed();
    notifier_.finishStartupRefresh(result);
}

QCoro::Task<bool> AuthService::signInWithGoogle() {
    // One browser sign-in at a time: a second would find the listener's port taken.
    if (signingIn_) co_return false;
    // Set before the first co_await, so a call that arrives while this one is suspended sees it.
    signingIn_ = true;
    notifier_.setLoading();
    const bool signedIn = co_await signInDesktop();
    signingIn_ = false;
    if (signedIn) qCInfo(authServiceLog) << "Auth completed via server-side code exchange";
    co_return signedIn;
}

// The pointer is set only while signInDesktop holds an attempt. Cancelling makes authorize return
// Cancelled, whose text signInDesktop publishes; once the wait for the redirect has ended, the
// call changes nothing.
void AuthService::cancelDesktopSignIn() {
    if (desktopSignIn_ != nullptr) desktopSignIn_->cancel();
}

QCoro::Task<bool> AuthService::signInDesktop() {
    const QString clientId = co_await googleClientId();
    // Deleted later: the sign-in may resume this coroutine from one of its own signals.
    const std::unique_ptr<DesktopSignIn, DeleteLater> attempt(
        new DesktopSignIn(clock_, options_.openBrowser, settings_.settings().authorizationHost));
    // A borrowed pointer for cancelDesktopSignIn; the unique_ptr above keeps ownership. It is
    // cleared below, before the attempt goes away.
    desktopSignIn_ = attempt.get();
    // Connected before authorize runs, because authorize starts the browser and may report the
    // failure while it is still waiting.
    connect(attempt.get(), &DesktopSignIn::browserUnavailable, this,
            [this](const QUrl& address) { notifier_.setSignInAddress(address.toString()); });
    const auto grant = co_await attempt->authorize(clientId);
    bool signedIn = false;
    if (grant) {
        signedIn = co_await exchangeCode(*grant);
    } else {
        notifier_.setError(message(grant.error()));
    }
    // Closed after the exchange rather than before it, so the listener still answers the browser
    // while the service is being asked for tokens.
    attempt->close();
    desktopSignIn_ = nullptr;
    co_return signedIn;
}

// Takes the grant by value, so the coroutine has its own copy across suspensions. Each failure
// path publishes an error and answers false; nothing reaches setAuth until the reply has been
// parsed in full.
QCoro::Task<bool> AuthService::exchangeCode(AuthorizationGrant grant) {
    QByteArray body = jsonObjectBody(
        {{"code", grant.code}, {"redirect_uri", grant.redirectUri}, {"code_verifier", grant.codeVerifier}});
    ServiceCall call{.verb = QByteArrayLiteral("POST"),
                     .path = QStringLiteral("/api/auth/google/code"),
                     .body = std::move(body),
                     .limits = kCodeExchangeLimits,
                     .bodyHoldsCredentials = true};
    // With On401::Return a 401 is reported below as a failed login, not taken as a sign that an
    // earlier session needs a refresh.
    const auto response = co_await sendWith(std::move(call), On401::Return);
    if (!response) co_return failSignIn(response.error());
    if (response->status != 200) {
        const QString reason = serviceMessage(response->body).value_or(QStringLiteral("unknown error"));
        qCCritical(authServiceLog).noquote()
            << QStringLiteral("Server code exchange failed (%1): %2").arg(response->status).arg(reason);
        notifier_.setError(QStringLiteral("Login failed (%1): %2").arg(response->status).arg(reason));
        co_return false;
    }
    const auto session = parseAuthSession(response->body);
    if (!session) co_return failSignIn(session.error());
    notifier_.setAuth(session->user, session->accessToken, session->refreshToken);
    qCInfo(authServiceLog).noquote() << QStringLiteral("Signed in via desktop flow: ") + session->user.email;
    co_return true;
}

// Returns false so that a caller can log, publish and answer in one co_return.
bool AuthService::failSignIn(const QString& error) {
    qCCritical(authServiceLog).noquote() << QStringLiteral("Desktop Sign-In error: ") + error;
    notifier_.setError(QStringLiteral("Sign-In error: ") + error);
    return false;
}

// Sources in order: the ID already in memory, the server's answer, the ID cached in the preference
// store, then the one from the settings. The cached ID is loaded before the request but is
// returned only when the request yields none. The settings' ID is not copied into clientId_, so
// after that fallback the next sign-in asks the server again.
QCoro::Task<QString> AuthService::googleClientId() {
    if (!clientId_.isEmpty()) co_return clientId_;
    if (const auto cached = readString(store_, kCachedClientIdKey); !cached) {
        qCDebug(authServiceLog).noquote()
            << QStringLiteral("Failed to load cached Google Client ID: ") + message(cached.error());
    } else if (*cached && !(*cached)->isEmpty()) {
        clientId_ = **cached;
    }

    ServiceCall call{QByteArrayLiteral("GET"), QStringLiteral("/api/config"), {}, kConfigLimits};
    const auto response = co_await send(std::move(call));
    QString failure;
    if (!response) {
        failure = response.error();
    } else if (response->status != 200) {
        failure = QStringLiteral("status %1").arg(response->status);
    } else {
        // A body that is not a JSON object needs no check of its own: Qt then yields an empty
        // object, the value is undefined, and the code falls through to the failure text.
        const QJsonValue fetched = QJsonDocument::fromJson(response->body).object().value(u"google_client_id");
        if (fetched.isString() && !fetched.toString().isEmpty()) {
            clientId_ = fetched.toString();
            (void)writePreference(store_, kCachedClientIdKey, clientId_);
            qCInfo(authServiceLog) << "Fetched Google Client ID from server";
            co_return clientId_;
        }
        failure = QStringLiteral("no google_client_id in the reply");
    }
    qCWarning(authServiceLog).noquote() << QStringLiteral("Failed to fetch config from server: ") + failure;
    co_return clientId_.isEmpty() ? settings_.settings().googleClientId : clientId_;
}

bool AuthService::isTokenExpired() const {
    const std::optional<QString>& token = notifier_.state().accessToken;
    if (!token) return true;
    // The margin makes a token count as expired early: one that runs out at 12:00:00 is treated as
    // expired from 11:59:00, which leaves time for a request to arrive.
    const auto expired = isTokenExpiredAt(*token, clock_.now(), kExpiryMargin);
    if (!expired) {
        qCWarning(authServiceLog).noquote() << QStringLiteral("Failed to check token expiration: ") + expired.error();
        return true;
    }
    return *expired;
}

// The first caller sends the request; callers that arrive meanwhile wait for refreshSettled and
// get the same result. Three requests that fail with 401 together thus cause one refresh. It does
// not sign out on rejection, which is left to the callers.
QCoro::Task<TokenRefreshResult> AuthService::refreshAccessTokenDetailed() {
    if (refreshing_) {
        const TokenRefreshResult shared = co_await qCoro(this, &AuthService::refreshSettled);
        co_return shared;
    }
    refreshing_ = true;
    const TokenRefreshResult result = co_await requestRefresh();
    // Cleared before the signal: a waiter resumed by it may ask for another refresh, and with the
    // flag still set it would wait for a signal that has already gone out.
    refreshing_ = false;
    Q_EMIT refreshSettled(result);
    co_return result;
}

QCoro::Task<TokenRefreshResult> AuthService::requestRefresh() {
    const std::optional<QString> refreshToken = notifier_.state().refreshToken;
    // Without a refresh token no request is sent, and the result is the same as for a rejected
    // one.
    if (!refreshToken) co_return TokenRefreshResult::InvalidCredentials;
    QByteArray body = jsonObjectBody({{"refresh_token", *refreshToken}});
    ServiceCall call{.verb = QByteArrayLiteral("POST"),
                     .path = QStringLiteral("/api/auth/refresh"),
                     .body = std::move(body),
                     .limits = kRefreshLimits,
                     .bodyHoldsCredentials = true};
    // On401::Return is essential here. A refresh on 401 would re-enter refreshAccessTokenDetailed
    // while refreshing_ is set and wait for a signal that this very call has to bring about.
    const auto response = co_await sendWith(std::move(call), On401::Return);
    if (!response) {
        qCWarning(authServiceLog).noquote() << QStringLiteral("Token refresh failed: ") + response.error();
        co_return TokenRefreshResult::TransientFailure;
    }
    if (rejectsCredentials(response->status)) {
        qCWarning(authServiceLog).noquote()
            << QStringLiteral("Refresh token rejected by server (status=%1)").arg(response->status);
        co_return TokenRefreshResult::InvalidCredentials;
    }
    if (response->status != 200) {
        qCWarning(authServiceLog).noquote()
            << QStringLiteral("Token refresh deferred because server is unavailable (status=%1)").arg(response->status);
        co_return TokenRefreshResult::TransientFailure;
    }
    const auto session = parseAuthSession(response->body);
    if (!session) {
        qCWarning(authServiceLog).noquote() << QStringLiteral("Token refresh failed: ") + session.error();
        // A 200 with an unreadable body says nothing about the credentials, so it counts as
        // transient and the current tokens stay in the state.
        co_return TokenRefreshResult::TransientFailure;
    }
    notifier_.setAuth(session->user, session->accessToken, session->refreshToken);
    co_return TokenRefreshResult::Success;
}

QCoro::Task<bool> AuthService::refreshAccessToken() {
    const TokenRefreshResult result = co_await refreshAccessTokenDetailed();
    if (result == TokenRefreshResult::InvalidCredentials) forceLogoutDueToExpiredToken();
    co_return result == TokenRefreshResult::Success;
}

void AuthService::forceLogoutDueToExpiredToken() {
    qCInfo(authServiceLog) << "Token expired, forcing logout";
    // Signs out first: the state is replaced as a whole, so publishing the signed-out state
    // afterwards would drop the message.
    signOut();
    notifier_.setError(QStringLiteral("Session expired. Please sign in again."));
}

void AuthService::signOut() {
    notifier_.signOut();
}

// Signs out locally only after a 200. On other outcomes the session stays, unless send has already
// ended it because the refresh was rejected.
QCoro::Task<bool> AuthService::deleteAccount() {
    ServiceCall call{QByteArrayLiteral("DELETE"), QStringLiteral("/api/account"), {}, kDefaultLimits};
    const auto response = co_await send(std::move(call));
    if (!response) {
        const QString error = QStringLiteral("Account deletion failed: ") + response.error();
        qCCritical(authServiceLog).noquote() << error;
        notifier_.setError(error);
        co_return false;
    }
    if (response->status != 200) {
        notifier_.setError(serviceMessage(response->body).value_or(QStringLiteral("Failed to delete account")));
        co_return false;
    }
    signOut();
    co_return true;
}

QCoro::Task<std::expected<HttpResponse, QString>> AuthService::send(ServiceCall call) {
    co_return co_await sendWith(std::move(call), On401::Refresh);
}

QCoro::Task<std::expected<HttpResponse, QString>> AuthService::sendWith(ServiceCall call, On401 on401) {
    // Passes a copy, since the same call, body included, may have to be sent again after a
    // refresh.
    auto response = co_await sendOnce(call);
    if (!response || response->status != 401 || on401 == On401::Return) co_return response;
    qCWarning(authServiceLog) << "Received 401 - attempting token refresh";
    const TokenRefreshResult refreshed = co_await refreshAccessTokenDetailed();
    switch (refreshed) {
        case TokenRefreshResult::Success:
            qCInfo(authServiceLog) << "Token refreshed, retrying request";
            // sendOnce reads the token anew, so the retry carries the refreshed one. Its response
            // is returned as it is: a second 401 starts no further refresh.
            co_return co_await sendOnce(std::move(call));
        case TokenRefreshResult::InvalidCredentials:
            qCWarning(authServiceLog) << "Refresh credentials rejected, logging out";
            forceLogoutDueToExpiredToken();
            break;
        case TokenRefreshResult::TransientFailure:
            qCWarning(authServiceLog) << "Token refresh deferred after a transient server failure";
            break;
    }
    // After a failed refresh the caller gets the original 401, not a separate error.
    co_return response;
}

QCoro::Task<std::expected<HttpResponse, QString>> AuthService::sendOnce(ServiceCall call) {
    co_return co_await sendServiceCall(network_, clock_, settings_.settings().serverUrl, notifier_.state().accessToken,
                                       std::move(call));
}

}  // namespace lumaris::app
