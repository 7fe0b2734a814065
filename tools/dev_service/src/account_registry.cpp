/*
 * Keeps accounts, tokens and devices in memory and decides whom a token belongs to. A token counts
 * because it is a key in one of the maps, not because of what its text says. signIn() and
 * refresh() both end in issue(), which mints and records an access and refresh pair;
 * userForAuthorization() later looks up the access token and checks the recorded expiry. Devices
 * refer to their account by ownerId, which deleteAccount() uses to remove them. There is no
 * locking here, so callers must not use one registry from several threads at once.
 */
#include "account_registry.hpp"

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>

namespace lumaris::dev_service {
namespace {

// JWT parts use the URL-safe alphabet without '=' padding.
constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray randomBytes(qsizetype count) {
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes;
}

// The third part is 32 random bytes where a JWT has its signature, so clients can read `exp` but
// cannot verify the token. The random part also keeps two tokens for the same user and second
// distinct.
QString accessToken(const QString& userId, qint64 expiresAt) {
    const QByteArray header = QJsonDocument(QJsonObject{{QStringLiteral("alg"), QStringLiteral("HS256")},
                                                        {QStringLiteral("typ"), QStringLiteral("JWT")}})
                                  .toJson(QJsonDocument::Compact);
    const QByteArray payload =
        QJsonDocument(QJsonObject{{QStringLiteral("sub"), userId}, {QStringLiteral("exp"), expiresAt}})
            .toJson(QJsonDocument::Compact);
    return QString::fromLatin1(header.toBase64(kBase64Url) + '.' + payload.toBase64(kBase64Url) + '.' +
                               randomBytes(32).toBase64(kBase64Url));
}

}  // namespace

QJsonObject DevUser::toJson() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("email"), email},
            {QStringLiteral("display_name"), displayName},
            {QStringLiteral("avatar_url"), QJsonValue::Null}};
}

QJsonObject DevDevice::toJson() const {
    QJsonObject json{{QStringLiteral("id"), id},
                     {QStringLiteral("access_id"), accessId},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("platform"), platform},
                     {QStringLiteral("last_seen"), lastSeen},
                     {QStringLiteral("is_online"), online},
                     {QStringLiteral("has_pin"), hasPin}};
    if (displayName) json.insert(QStringLiteral("display_name"), *displayName);
    return json;
}

QJsonObject IssuedSession::toJson() const {
    return {{QStringLiteral("user"), user.toJson()},
            {QStringLiteral("access_token"), accessToken},
            {QStringLiteral("refresh_token"), refreshToken}};
}

IssuedSession AccountRegistry::signIn(const QString& email, const QString& displayName,
                                      std::chrono::seconds accessLifetime) {
    // A known account keeps its stored name and email spelling; displayName matters only when the
    // account is created.
    std::optional<DevUser> user = userByEmail(email);
    if (!user) {
        user = DevUser{QUuid::createUuid().toString(QUuid::WithoutBraces), email, displayName};
        users_.emplace(user->id, *user);
    }
    return issue(*user, accessLifetime);
}

std::optional<IssuedSession> AccountRegistry::refresh(const QString& refreshToken,
                                                      std::chrono::seconds accessLifetime) {
    const auto grant = refreshTokens_.find(refreshToken);
    if (grant == refreshTokens_.end()) return std::nullopt;
    // Looked up before the erase, because the user id is stored in the grant that is about to go.
    const auto user = users_.find(grant->second);
    // Each refresh token works once: a second call with it returns nothing. Access tokens issued
    // earlier stay valid.
    refreshTokens_.erase(grant);
    if (user == users_.end()) return std::nullopt;
    return issue(user->second, accessLifetime);
}

IssuedSession AccountRegistry::issue(const DevUser& user, std::chrono::seconds accessLifetime) {
    // At second 1000 a lifetime of 3600 gives 4600. A negative lifetime gives a time already past,
    // so the token is recorded but refused from the start.
    const qint64 expiresAt = QDateTime::currentSecsSinceEpoch() + accessLifetime.count();
    IssuedSession session{user, accessToken(user.id, expiresAt), QString::fromLatin1(randomBytes(32).toHex())};
    accessTokens_.emplace(session.accessToken, AccessGrant{user.id, expiresAt});
    refreshTokens_.emplace(session.refreshToken, user.id);
    return session;
}

std::optional<DevUser> AccountRegistry::userForAuthorization(QByteArrayView authorizationHeader) const {
    if (!authorizationHeader.startsWith("Bearer ")) return std::nullopt;
    // 7 is the length of "Bearer ", which is matched with its exact case.
    const QString token = QString::fromLatin1(authorizationHeader.sliced(7));
    const auto grant = accessTokens_.find(token);
    // A token is already expired in the second that equals its expiry, so a lifetime of 0 is never
    // accepted.
    if (grant == accessTokens_.end() || grant->second.expiresAt <= QDateTime::currentSecsSinceEpoch()) {
        return std::nullopt;
    }
    const auto user = users_.find(grant->second.userId);
    if (user == users_.end()) return std::nullopt;
    return user->second;
}

std::optional<DevUser> AccountRegistry::userByEmail(const QString& email) const {
    // The map is ordered by id, so an email needs a scan; ignoring case keeps two spellings of one
    // address from becoming two accounts.
    for (const auto& [id, user] : users_) {
        if (user.email.compare(email, Qt::CaseInsensitive) == 0) return user;
    }
    return std::nullopt;
}

std::optional<DevUser> AccountRegistry::userById(const QString& id) const {
    const auto user = users_.find(id);
    if (user == users_.end()) return std::nullopt;
    return user->second;
}

void AccountRegistry::revokeAccessTokens() {
    // Refresh tokens survive this, so a client can still obtain a new access token.
    accessTokens_.clear();
}

void AccountRegistry::revokeRefreshTokens() {
    refreshTokens_.clear();
}

// userId must not refer to the id held inside users_, since it is still read after that entry is
// erased.
void AccountRegistry::deleteAccount(const QString& userId) {
    users_.erase(userId);
    std::erase_if(accessTokens_, [&](const auto& grant) { return grant.second.userId == userId; });
    std::erase_if(refreshTokens_, [&](const auto& grant) { return grant.second == userId; });
    std::erase_if(devices_, [&](const DevDevice& device) { return device.ownerId == userId; });
}

void AccountRegistry::putDevice(DevDevice device) {
    // Ids are unique across all accounts, so this also replaces another owner's device. The new
    // record goes to the end of the list, and nothing of the old one is kept.
    std::erase_if(devices_, [&](const DevDevice& known) { return known.id == device.id; });
    devices_.push_back(std::move(device));
}

std::vector<DevDevice> AccountRegistry::devicesOf(const QString& userId) const {
    std::vector<DevDevice> owned;
    std::ranges::copy_if(devices_, std::back_inserter(owned),
                         [&](const DevDevice& device) { return device.ownerId == userId; });
    return owned;
}

// The pointer leads into devices_, so edits through it take effect directly; use it before any
// call that adds or removes devices.
DevDevice* AccountRegistry::ownedDevice(const QString& userId, const QString& id) {
    const auto device = std::ranges::find_if(
        devices_, [&](const DevDevice& known) { return known.id == id && known.ownerId == userId; });
    return device == devices_.end() ? nullptr : &*device;
}

std::optional<DevDevice> AccountRegistry::deviceByAccessId(const QString& accessId) const {
    // Access ids are not kept unique; the first match in list order wins.
    const auto device =
        std::ranges::find_if(devices_, [&](const DevDevice& known) { return known.accessId == accessId; });
    if (device == devices_.end()) return std::nullopt;
    return *device;
}

DevDevice* AccountRegistry::findDevice(const QString& id) {
    const auto device = std::ranges::find_if(devices_, [&](const DevDevice& known) { return known.id == id; });
    return device == devices_.end() ? nullptr : &*device;
}

bool AccountRegistry::removeDevice(const QString& userId, const QString& id) {
    // False when the id is unknown or belongs to another account, whose device then stays.
    return std::erase_if(devices_,
                         [&](const DevDevice& device) { return device.id == id && device.ownerId == userId; }) > 0;
}

}  // namespace lumaris::dev_service
