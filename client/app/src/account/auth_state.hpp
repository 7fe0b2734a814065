#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <expected>
#include <optional>

namespace lumaris::app {

// The named logger of sign-in and tokens.
Q_DECLARE_LOGGING_CATEGORY(authServiceLog)

struct AuthUser {
    QString id;
    QString email;
    QString displayName;
    std::optional<QString> avatarUrl;

    // From the JSON object {"id", "email", "display_name", "avatar_url"?}; a required key that is
    // missing or not text makes the read fail.
    static std::expected<AuthUser, QString> fromJson(const QByteArray& json);
    // The same object, keys in that order.
    QByteArray toJson() const;

    bool operator==(const AuthUser&) const = default;
};

// The sign-in state, replaced as a whole. The empty state means signed out.
struct AuthState {
    std::optional<AuthUser> user;
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    bool loading = false;
    std::optional<QString> error;
    // While a browser sign-in waits and the browser could not be opened: the address to open by hand.
    std::optional<QString> signInAddress;

    bool operator==(const AuthState&) const = default;
};

enum class TokenRefreshResult { Success, InvalidCredentials, TransientFailure };

// The service's answer to a sign-in or a refresh: {"user", "access_token", "refresh_token"}.
struct AuthSession {
    AuthUser user;
    QString accessToken;
    QString refreshToken;
};

std::expected<AuthSession, QString> parseAuthSession(const QByteArray& body);

// The e-mail domain of device accounts that earlier service versions minted.
QString legacyDeviceAccountDomain();

// True for an empty e-mail or one at the legacy device-account domain: such an identity is no
// person's sign-in.
bool isAutoMintedDeviceIdentity(const QString& email);

}  // namespace lumaris::app
