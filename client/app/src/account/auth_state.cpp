/*
 * Converts users and sessions between JSON and the account types, and defines the log category the
 * sign-in code shares. Incoming bytes pass through objectFrom, then userFromObject, which serves
 * both a user on its own and the one nested in a service reply. The first problem ends a read with
 * its text, so callers never receive a partly filled value.
 */
#include "account/auth_state.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"

namespace lumaris::app {

Q_LOGGING_CATEGORY(authServiceLog, "AuthService")

namespace {

std::expected<AuthUser, QString> userFromObject(const QJsonObject& object) {
    AuthUser user;
    // Pairs each key with the member it fills. Reading stops at the first bad key: an object with
    // only id and email fails at display_name.
    for (auto [key, field] : {std::pair{u"id", &AuthUser::id}, std::pair{u"email", &AuthUser::email},
                              std::pair{u"display_name", &AuthUser::displayName}}) {
        auto text = requiredText(object, key, u"user");
        if (!text) return std::unexpected(text.error());
        user.*field = std::move(*text);
    }
    auto avatar = optionalText(object, u"avatar_url", u"user");
    if (!avatar) return std::unexpected(avatar.error());
    user.avatarUrl = std::move(*avatar);
    return user;
}

std::expected<QJsonObject, QString> objectFrom(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) return std::unexpected(error.errorString());
    // Valid JSON can still be the wrong shape: [] parses without error and is turned away here.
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
    // ordered_json keeps the keys as listed, where the plain json type would sort them. A missing
    // avatar is written as null.
    const nlohmann::ordered_json json{
        {"id", id.toStdString()},
        {"email", email.toStdString()},
        {"display_name", displayName.toStdString()},
        {"avatar_url", avatarUrl ? nlohmann::ordered_json(avatarUrl->toStdString()) : nlohmann::ordered_json()},
    };
    // The -1 gives compact output on one line. With the replace handler, invalid UTF-8 becomes a
    // replacement character instead of an exception.
    return QByteArray::fromStdString(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<AuthSession, QString> parseAuthSession(const QByteArray& body) {
    const auto object = objectFrom(body);
    // The prefix completes the sentence, for example "reply not a JSON object".
    if (!object) return std::unexpected(QStringLiteral("reply ") + object.error());
    if (!object->value(u"user").isObject()) return std::unexpected(QStringLiteral("reply has no user"));
    auto user = userFromObject(object->value(u"user").toObject());
    if (!user) return std::unexpected(user.error());
    const auto accessToken = requiredText(*object, u"access_token", u"reply");
    if (!accessToken) return std::unexpected(accessToken.error());
    const auto refreshToken = requiredText(*object, u"refresh_token", u"reply");
    if (!refreshToken) return std::unexpected(refreshToken.error());
    return AuthSession{std::move(*user), *accessToken, *refreshToken};
}

QString legacyDeviceAccountDomain() {
    // The domain is fixed at build time; the macro must expand to a string literal, as
    // QStringLiteral requires.
    return QStringLiteral(LUMARIS_LEGACY_DEVICE_ACCOUNT_DOMAIN);
}

bool isAutoMintedDeviceIdentity(const QString& email) {
    return email.isEmpty() || email.endsWith(u'@' + legacyDeviceAccountDomain(), Qt::CaseInsensitive);
}

}  // namespace lumaris::app
