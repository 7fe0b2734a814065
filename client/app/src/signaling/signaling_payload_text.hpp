#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace lumaris::app {

// The value at `key` when it is text (possibly empty); nothing for any other type or when absent.
inline std::optional<QString> payloadText(const QJsonObject& payload, QStringView key) {
    const QJsonValue value = payload.value(key);
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

}  // namespace lumaris::app
