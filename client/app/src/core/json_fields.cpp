/*
 * Reads single fields of a JSON object strictly by type, without converting, and returns the value
 * or an error text.
 */
#include "core/json_fields.hpp"

#include <QJsonValue>

namespace lumaris::app {
namespace {

// A missing key reads as undefined, which is distinct from an explicit null; both count as absent.
bool isAbsent(const QJsonValue& value) {
    return value.isUndefined() || value.isNull();
}

}  // namespace

std::expected<QString, QString> requiredText(const QJsonObject& object, QStringView key, QStringView objectName) {
    const QJsonValue value = object.value(key);
    // Missing and null fail this one test, as neither is a string; an empty string passes.
    if (!value.isString()) return std::unexpected(QStringLiteral("%1 %2 is missing or not text").arg(objectName, key));
    return value.toString();
}

std::expected<std::optional<QString>, QString> optionalText(const QJsonObject& object, QStringView key,
                                                            QStringView objectName) {
    const QJsonValue value = object.value(key);
    if (isAbsent(value)) return std::nullopt;
    if (!value.isString()) return std::unexpected(QStringLiteral("%1 %2 is not text").arg(objectName, key));
    return value.toString();
}

std::expected<bool, QString> optionalFlag(const QJsonObject& object, QStringView key, QStringView objectName) {
    const QJsonValue value = object.value(key);
    if (isAbsent(value)) return false;
    // 1 and "true" are errors, not true.
    if (!value.isBool()) return std::unexpected(QStringLiteral("%1 %2 is not a boolean").arg(objectName, key));
    return value.toBool();
}

}  // namespace lumaris::app
