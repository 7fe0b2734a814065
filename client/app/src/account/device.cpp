/*
 * Reads a device from the service's JSON and supplies the name and icon to show for it. fromJson
 * stops at the first bad field and returns its error text, so a Device it returns has a valid
 * last_seen time.
 */
#include "account/device.hpp"

#include <QJsonObject>

#include "core/json_fields.hpp"

namespace lumaris::app {

std::expected<Device, QString> Device::fromJson(const QJsonValue& json) {
    if (!json.isObject()) return std::unexpected(QStringLiteral("device is not a JSON object"));
    const QJsonObject object = json.toObject();
    Device device;
    // Pairs each required key with its member, so another required text field needs one more pair
    // here.
    for (auto [key, field] : {std::pair{u"id", &Device::id}, std::pair{u"access_id", &Device::accessId},
                              std::pair{u"name", &Device::name}, std::pair{u"platform", &Device::platform}}) {
        auto text = requiredText(object, key, u"device");
        if (!text) return std::unexpected(text.error());
        device.*field = std::move(*text);
    }
    auto displayName = optionalText(object, u"display_name", u"device");
    if (!displayName) return std::unexpected(displayName.error());
    device.displayName = std::move(*displayName);
    const auto lastSeen = requiredText(object, u"last_seen", u"device");
    if (!lastSeen) return std::unexpected(lastSeen.error());
    device.lastSeen = QDateTime::fromString(*lastSeen, Qt::ISODateWithMs);
    // Qt reports unreadable text as an invalid time, not an error, hence the check: "yesterday"
    // fails the whole device.
    if (!device.lastSeen.isValid()) return std::unexpected(QStringLiteral("device last_seen is not an ISO-8601 time"));
    for (auto [key, field] : {std::pair{u"is_online", &Device::isOnline}, std::pair{u"has_pin", &Device::hasPin}}) {
        auto flag = optionalFlag(object, key, u"device");
        if (!flag) return std::unexpected(flag.error());
        device.*field = *flag;
    }
    return device;
}

QString Device::label() const {
    // A display name of blanks alone falls back to name; otherwise it is returned untrimmed.
    if (displayName && !displayName->trimmed().isEmpty()) return *displayName;
    return name;
}

QString Device::platformIcon() const {
    // Lower-cased so that "Windows" and "windows" match; an unknown platform gets the laptop icon.
    const QString lower = platform.toLower();
    if (lower == u"windows") return QStringLiteral("🖥️");
    if (lower == u"linux") return QStringLiteral("🐧");
    if (lower == u"macos") return QStringLiteral("🍎");
    if (lower == u"android" || lower == u"ios") return QStringLiteral("📱");
    return QStringLiteral("💻");
}

}  // namespace lumaris::app
