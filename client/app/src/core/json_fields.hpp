#pragma once

#include <QJsonObject>
#include <QString>

#include <expected>
#include <optional>

namespace lumaris::app {

// Typed reads of a service object's fields; the error text names the object and the key
// ("device name is missing or not text").
std::expected<QString, QString> requiredText(const QJsonObject& object, QStringView key, QStringView objectName);
// Absent or null gives nothing; any other type than text is an error.
std::expected<std::optional<QString>, QString> optionalText(const QJsonObject& object, QStringView key,
                                                            QStringView objectName);
// Absent or null gives false; any other type than a boolean is an error.
std::expected<bool, QString> optionalFlag(const QJsonObject& object, QStringView key, QStringView objectName);

}  // namespace lumaris::app
