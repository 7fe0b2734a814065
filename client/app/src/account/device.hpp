#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QString>

#include <expected>
#include <optional>

namespace lumaris::app {

// A device of the account, as the service's directory describes it.
struct Device {
    QString id;
    QString accessId;
    QString name;
    std::optional<QString> displayName;
    QString platform;
    QDateTime lastSeen;
    bool isOnline = false;
    bool hasPin = false;

    // From {"id", "access_id", "name", "display_name"?, "platform", "last_seen" (ISO-8601),
    // "is_online"?, "has_pin"?}; a required key that is missing or of another type fails the read.
    static std::expected<Device, QString> fromJson(const QJsonValue& json);

    // The display name when it is not blank, else the name.
    QString label() const;
    // An emoji for the platform.
    QString platformIcon() const;

    bool operator==(const Device&) const = default;
};

}  // namespace lumaris::app
