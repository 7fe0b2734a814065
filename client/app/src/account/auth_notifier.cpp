/*
 * Keeps the sign-in state of the running application and its copy in the preference store. At
 * startup restoreStoredAuth() turns the stored values into a state; when it answers NeedsRefresh,
 * the caller refreshes the token and reports the outcome to finishStartupRefresh(). The other
 * methods record sign-in progress, a new session or a sign-out. They all change the state through
 * publish(), which also tells the listeners.
 */
#include "account/auth_notifier.hpp"

#include "account/access_token.hpp"

namespace lumaris::app {
namespace {

const QString kAccessTokenKey = QStringLiteral("auth_access_token");
const QString kRefreshTokenKey = QStringLiteral("auth_refresh_token");
const QString kUserKey = QStringLiteral("auth_user");
const QString kLegacyClientSecretKey = QStringLiteral("cached_google_client_secret");

// Keeps a failed read apart from an absent value: the first is an error, the second an empty
// optional. Empty text counts as absent, so a refresh token stored as "" reads back as none.
std::expected<std::optional<QString>, QString> storedText(const PreferenceStore& store, const QString& key) {
    auto text = readString(store, key);
    if (!text) return std::unexpected(key + QStringLiteral(": ") + message(text.error()));
    if (*text && (*text)->isEmpty()) return std::nullopt;
    return *text;
}

}  // namespace

AuthNotifier::AuthNotifier(PreferenceStore& store, Clock& clock, QObject* parent)
    : QObject(parent), store_(store), clock_(clock) {}

// A failed read or an unreadable user signs out in memory only. The stored values stay, so the
// next start tries them again.
AuthNotifier::Restored AuthNotifier::restoreStoredAuth() {
    auto restored = readStoredAuth();
    if (restored) return *restored;
    qCWarning(authServiceLog).noquote() << QStringLiteral("Failed to load stored auth: ") + restored.error();
    publish({});
    return Restored::SignedOut;
}

std::expected<AuthNotifier::Restored, QString> AuthNotifier::readStoredAuth() {
    (void)removePreference(store_, kLegacyClientSecretKey);
    const auto accessToken = storedText(store_, kAccessTokenKey);
    const auto refreshToken = storedText(store_, kRefreshTokenKey);
    const auto userJson = storedText(store_, kUserKey);
    for (const auto* read : {&accessToken, &refreshToken, &userJson}) {
        if (!*read) return std::unexpected(read->error());
    }
    // The refresh token may be missing here; it matters only once the access token has expired.
    if (!*accessToken || !*userJson) {
        qCInfo(authServiceLog) << "No stored auth found; Google login required";
        publish({});
        return Restored::SignedOut;
    }
    auto user = AuthUser::fromJson((*userJson)->toUtf8());
    if (!user) return std::unexpected(user.error());
    if (isAutoMintedDeviceIdentity(user->email)) {
        qCInfo(authServiceLog) << "Discarding legacy device identity; Google login required";
        removeStoredAuth();
        publish({});
        return Restored::SignedOut;
    }

    // An unreadable token counts as expired: a refresh replaces it.
    const bool expired = isTokenExpiredAt(**accessToken, clock_.now(), std::chrono::seconds(0)).value_or(true);
    if (!expired) {
        publish({.user = *user, .accessToken = *accessToken, .refreshToken = *refreshToken});
        qCInfo(authServiceLog).noquote() << QStringLiteral("Loaded stored auth for: ") + user->email;
        return Restored::SignedIn;
    }
    qCInfo(authServiceLog) << "Stored access token is expired, attempting refresh";
    if (!*refreshToken) {
        qCInfo(authServiceLog) << "No refresh token available, clearing auth";
        removeStoredAuth();
        publish({});
        return Restored::SignedOut;
    }
    // The expired token is published with `loading` set, so listeners already have the user while
    // the refresh runs. The state stays loading until a later call changes it.
    publish({.user = *user, .accessToken = *accessToken, .refreshToken = *refreshToken, .loading = true});
    return Restored::NeedsRefresh;
}

void AuthNotifier::finishStartupRefresh(TokenRefreshResult result) {
    switch (result) {
        // Nothing is published here: the new tokens have to arrive through another call, such as
        // setAuth(), which also replaces the loading state.
        case TokenRefreshResult::Success:
            return;
        case TokenRefreshResult::InvalidCredentials:
            qCWarning(authServiceLog) << "Stored refresh token was rejected, forcing logout";
            removeStoredAuth();
            publish({});
            return;
        // The user and both tokens are kept, in memory and in the store, since the server did not
        // reject them. Only `loading` ends and the error text is set.
        case TokenRefreshResult::TransientFailure: {
            AuthState next = state_;
            next.loading = false;
            next.error = QStringLiteral("Server is temporarily unavailable");
            publish(std::move(next));
            return;
        }
    }
}

void AuthNotifier::setAuth(const AuthUser& user, const QString& accessToken, const QString& refreshToken) {
    // Each value is written on its own, so one failed write is logged and the others are still
    // tried.
    for (auto [key, value] : {std::pair{&kAccessTokenKey, accessToken}, std::pair{&kRefreshTokenKey, refreshToken},
                              std::pair{&kUserKey, QString::fromUtf8(user.toJson())}}) {
        if (auto written = writePreference(store_, *key, value); !written) {
            // The session still holds for this run of the application.
            qCWarning(authServiceLog).noquote() << QStringLiteral("Failed to store auth: ") + message(written.error());
        }
    }
    // Built afresh rather than copied from state_, so an earlier error, sign-in address or loading
    // flag does not carry over.
    publish({.user = user, .accessToken = accessToken, .refreshToken = refreshToken});
    qCInfo(authServiceLog).noquote() << QStringLiteral("Auth set for: ") + user.email;
}

// Ends an attempt without signing out: the user and tokens in state_ stay, while the address of
// the failed attempt is dropped.
void AuthNotifier::setError(const QString& error) {
    AuthState next = state_;
    next.loading = false;
    next.error = error;
    next.signInAddress.reset();
    publish(std::move(next));
}

// Starts an attempt by clearing what the previous one left, its error and its address.
void AuthNotifier::setLoading() {
    AuthState next = state_;
    next.loading = true;
    next.error.reset();
    next.signInAddress.reset();
    publish(std::move(next));
}

// Leaves `loading` as it is, so an address set after setLoading() is shown while the attempt is
// still running.
void AuthNotifier::setSignInAddress(const QString& address) {
    AuthState next = state_;
    next.signInAddress = address;
    publish(std::move(next));
}

void AuthNotifier::signOut() {
    // The store is cleared before the state is published, so a listener that reads it on
    // stateChanged does not find the old session.
    removeStoredAuth();
    publish({});
    qCInfo(authServiceLog) << "Signed out";
}

void AuthNotifier::removeStoredAuth() {
    // The results are ignored, so one failed removal does not keep the other keys from being
    // tried.
    for (const QString* key : {&kAccessTokenKey, &kRefreshTokenKey, &kUserKey}) (void)removePreference(store_, *key);
}

void AuthNotifier::publish(AuthState next) {
    // Assigned before the signal, so a slot that asks this object for its state gets the new one.
    state_ = std::move(next);
    Q_EMIT stateChanged(state_);
}

}  // namespace lumaris::app
