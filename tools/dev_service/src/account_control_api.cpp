#include <QJsonDocument>

#include <cmath>
#include <limits>

#include "api_areas.hpp"

// Test controls for accounts under "/_dev/": sessions minted without a browser (with any token
// lifetime, so also already expired), revoked tokens (the next calls answer 401), and devices.
namespace lumaris::dev_service {
namespace {

std::optional<DevDevice> deviceFromJson(const QJsonObject& json, const QString& ownerId) {
    DevDevice device{
        .id = json.value(u"id").toString(),
        .ownerId = ownerId,
        .accessId = json.value(u"access_id").toString(),
        .name = json.value(u"name").toString(),
        .platform = json.value(u"platform").toString(QStringLiteral("macos")),
        .lastSeen = json.value(u"last_seen").toString(QStringLiteral("2024-05-12T08:00:00Z")),
        .online = json.value(u"is_online").toBool(),
        .hasPin = json.value(u"has_pin").toBool(),
    };
    if (json.contains(u"display_name")) device.displayName = json.value(u"display_name").toString();
    if (device.id.isEmpty() || device.accessId.isEmpty() || device.name.isEmpty()) return std::nullopt;
    return device;
}

// Ten years either way: long enough for any test, far from overflowing an expiry time.
constexpr qint64 kMaxAccessTtlSeconds = 10LL * 365 * 24 * 3600;

// The lifetime asked for, the default when none is, nothing when it is not a sane whole number.
std::optional<std::chrono::seconds> accessLifetime(const QJsonObject& body, std::chrono::seconds fallback) {
    if (!body.contains(u"access_ttl_s")) return fallback;
    const QJsonValue value = body.value(u"access_ttl_s");
    const double seconds = value.toDouble(std::numeric_limits<double>::quiet_NaN());
    if (!value.isDouble() || seconds != std::trunc(seconds) || std::abs(seconds) > kMaxAccessTtlSeconds) {
        return std::nullopt;
    }
    return std::chrono::seconds(static_cast<qint64>(seconds));
}

}  // namespace

void registerAccountControlApi(Router& router, AccountRegistry& accounts, const DevServiceOptions& options) {
    // {"email"?, "display_name"?, "access_ttl_s"?} -> {"user", "access_token", "refresh_token"}
    router.add("POST", QStringLiteral("/_dev/auth/sessions"), [&accounts, options](const HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const auto lifetime = accessLifetime(body, options.accessTokenLifetime);
        if (!lifetime) {
            return errorResponse(400,
                                 QStringLiteral("access_ttl_s must be a whole number of seconds between -%1 and %1")
                                     .arg(kMaxAccessTtlSeconds));
        }
        return jsonResponse(200, accounts
                                     .signIn(body.value(u"email").toString(options.signInEmail),
                                             body.value(u"display_name").toString(options.signInDisplayName), *lifetime)
                                     .toJson());
    });
    // {"access_tokens"?: bool, "refresh_tokens"?: bool}
    router.add("POST", QStringLiteral("/_dev/auth/revoke"), [&accounts](const HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (body.value(u"access_tokens").toBool()) accounts.revokeAccessTokens();
        if (body.value(u"refresh_tokens").toBool()) accounts.revokeRefreshTokens();
        return HttpResponse{.status = 204};
    });
    // {"owner_email", "id", "access_id", "name", "display_name"?, "platform"?, "last_seen"?,
    //  "is_online"?, "has_pin"?}; the owner's account is created when it is new.
    router.add("POST", QStringLiteral("/_dev/devices"), [&accounts, options](const HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString ownerEmail = body.value(u"owner_email").toString(options.signInEmail);
        std::optional<DevUser> owner = accounts.userByEmail(ownerEmail);
        if (!owner) owner = accounts.signIn(ownerEmail, ownerEmail, options.accessTokenLifetime).user;
        auto device = deviceFromJson(body, owner->id);
        if (!device) return errorResponse(400, QStringLiteral("A device needs an id, an access_id and a name"));
        accounts.putDevice(std::move(*device));
        return HttpResponse{.status = 204};
    });
}

}  // namespace lumaris::dev_service
