#pragma once

#include <QObject>

#include "account/auth_state.hpp"
#include "core/clock.hpp"
#include "core/preference_store.hpp"

namespace lumaris::app {

// Owns the AuthState and keeps the signed-in session in the preference store ("auth_access_token",
// "auth_refresh_token", "auth_user"). Starts loading, with no user, until the stored session has
// been restored. Lives on the UI thread.
class AuthNotifier final : public QObject {
    Q_OBJECT

public:
    enum class Restored { SignedOut, SignedIn, NeedsRefresh };

    AuthNotifier(PreferenceStore& store, Clock& clock, QObject* parent = nullptr);

    const AuthState& state() const { return state_; }

    // Reads the stored session. An access token that has expired leaves the session in place,
    // loading, and answers NeedsRefresh: the caller refreshes and reports with finishStartupRefresh.
    Restored restoreStoredAuth();
    void finishStartupRefresh(TokenRefreshResult result);

    // Stores the session and publishes it signed in.
    void setAuth(const AuthUser& user, const QString& accessToken, const QString& refreshToken);
    // Ends a sign-in with its error.
    void setError(const QString& error);
    void setLoading();
    // The waiting sign-in's address, for the user to open by hand.
    void setSignInAddress(const QString& address);
    // Removes the stored session and publishes the signed-out state.
    void signOut();

Q_SIGNALS:
    void stateChanged(const lumaris::app::AuthState& state);

private:
    std::expected<Restored, QString> readStoredAuth();
    void removeStoredAuth();
    void publish(AuthState next);

    PreferenceStore& store_;
    Clock& clock_;
    AuthState state_{.loading = true};
};

}  // namespace lumaris::app
