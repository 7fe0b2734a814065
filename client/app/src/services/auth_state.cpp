/*
 * Turns account JSON into AuthUser and AuthSession values and writes a user back to JSON. Parsing
 * goes from bytes to an object, then field by field, and stops at the first problem with a text
 * that names the field. Qt's parser does the reading and nlohmann's ordered JSON the writing,
 * which keeps the keys in the order given.
 */
#include "auth_state.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

namespace lumaris::app {

Q_LOGGING_CATEGORY(authServiceLog, "AuthService")

namespace {

// Absent keys, null and numbers all fail alike, but an empty string is accepted.
std::expected<QString, QString> requiredText(const QJsonObject& object, QStringView key) {
    const QJsonValue value = object.value(key);
    if (!value.isString()) return std::unexpected(QStringLiteral("%1 is missing or not text").arg(key));
    return value.toString();
}

std::expected<AuthUser, QString> userFromObject(const QJsonObject& object) {
    AuthUser user;
    // Pairs each key with a member pointer, so one loop reads all required fields and an error
    // becomes, for example, "user email is missing or not text".
    for (auto [key, field] : {std::pair{u"id", &AuthUser::id}, std::pair{u"email", &AuthUser::email},
                              std::pair{u"display_name", &AuthUser::displayName}}) {
        auto text = requiredText(object, key);
        if (!text) return std::unexpected(QStringLiteral("user ") + text.error());
        user.*field = std::move(*text);
    }
    // The avatar is optional: absent and null both leave it unset, while any other type that is
    // not text fails the whole user.
    const QJsonValue avatar = object.value(u"avatar_url");
    if (avatar.isString()) {
        user.avatarUrl = avatar.toString();
    } else if (!avatar.isNull() && !avatar.isUndefined()) {
        return std::unexpected(QStringLiteral("user avatar_url is not text"));
    }
    return user;
}

std::expected<QJsonObject, QString> objectFrom(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) return std::unexpected(error.errorString());
    if (!document.isObject()) return std::unexpected(QStringLiteral("not a JSON object"));
    return document.object();
}

}  // namespace

std::expected<AuthUser, QString> AuthUser::fromJson(const QByteArray& json) {
    const auto object = objectFrom(json);
    if (!object) return std::unexpected(object.error());
    return userFromObject(*object);
}

QByteArray AuthUser::toJson() const {
    const nlohmann::ordered_json json{
        {"id", id.toStdString()},
        {"email", email.toStdString()},
        {"display_name", displayName.toStdString()},
        {"avatar_url", avatarUrl ? nlohmann::ordered_json(avatarUrl->toStdString()) : nlohmann::ordered_json()},
    };
    // Writes compact JSON. Invalid UTF-8 is replaced instead of making `dump` throw, and an unset
    // avatar becomes null, which `fromJson` reads back as unset.
    return QByteArray::fromStdString(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<AuthSession, QString> parseAuthSession(const QByteArray& body) {
    const auto object = objectFrom(body);
    if (!object) return std::unexpected(QStringLiteral("reply ") + object.error());
    // Tested separately because `toObject` gives an empty object for a wrong type, which would be
    // reported as a missing user id.
    if (!object->value(u"user").isObject()) return std::unexpected(QStringLiteral("reply has no user"));
    auto user = userFromObject(object->value(u"user").toObject());
    if (!user) return std::unexpected(user.error());
    const auto accessToken = requiredText(*object, u"access_token");
    if (!accessToken) return std::unexpected(QStringLiteral("reply ") + accessToken.error());
    const auto refreshToken = requiredText(*object, u"refresh_token");
    if (!refreshToken) return std::unexpected(QStringLiteral("reply ") + refreshToken.error());
    return AuthSession{std::move(*user), *accessToken, *refreshToken};
}

QString legacyDeviceAccountDomain() {
    return QStringLiteral(LUMARIS_LEGACY_DEVICE_ACCOUNT_DOMAIN);
}

bool isAutoMintedDeviceIdentity(const QString& email) {
    return email.isEmpty() || email.endsWith(u'@' + legacyDeviceAccountDomain(), Qt::CaseInsensitive);
}

}  // namespace lumaris::app
