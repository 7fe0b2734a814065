#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace lumaris::dev_service {

struct DevUser {
    QString id;
    QString email;
    QString displayName;

    QJsonObject toJson() const;
};

// A device as the directory lists it; `pin` is never shown.
struct DevDevice {
    QString id;
    QString ownerId;
    QString accessId;
    QString name;
    std::optional<QString> displayName;
    QString platform;
    QString lastSeen;  // ISO-8601
    bool online = false;
    bool hasPin = false;
    QString pin;

    QJsonObject toJson() const;
};

// What a sign-in or a refresh hands out: {"user", "access_token", "refresh_token"}.
struct IssuedSession {
    DevUser user;
    QString accessToken;
    QString refreshToken;

    QJsonObject toJson() const;
};

// Accounts, their tokens and their devices. Access tokens are shaped like the service's (three
// dot-separated parts whose middle part holds `sub` and `exp`), so that applications can read
// their expiry; they are valid until `exp` (real time) unless revoked. Refresh tokens are opaque
// and replaced by every refresh.
class AccountRegistry {
public:
    // Signs in `email`, creating the account when it is new.
    IssuedSession signIn(const QString& email, const QString& displayName, std::chrono::seconds accessLifetime);
    std::optional<IssuedSession> refresh(const QString& refreshToken, std::chrono::seconds accessLifetime);

    // The account whose access token the "Authorization: Bearer ..." header carries, when valid.
    std::optional<DevUser> userForAuthorization(QByteArrayView authorizationHeader) const;
    std::optional<DevUser> userByEmail(const QString& email) const;
    std::optional<DevUser> userById(const QString& id) const;

    void revokeAccessTokens();
    void revokeRefreshTokens();
    // Removes the account with its tokens and devices.
    void deleteAccount(const QString& userId);

    // Adds or replaces a device (by id).
    void putDevice(DevDevice device);
    std::vector<DevDevice> devicesOf(const QString& userId) const;
    // The device `id` of account `userId`.
    DevDevice* ownedDevice(const QString& userId, const QString& id);
    std::optional<DevDevice> deviceByAccessId(const QString& accessId) const;
    // The device `id` of any account.
    DevDevice* findDevice(const QString& id);
    bool removeDevice(const QString& userId, const QString& id);

private:
    struct AccessGrant {
        QString userId;
        qint64 expiresAt = 0;  // seconds since the epoch
    };

    IssuedSession issue(const DevUser& user, std::chrono::seconds accessLifetime);

    std::map<QString, DevUser> users_;  // by id
    std::map<QString, AccessGrant> accessTokens_;
    std::map<QString, QString> refreshTokens_;  // token -> user id
    std::vector<DevDevice> devices_;
};

}  // namespace lumaris::dev_service
