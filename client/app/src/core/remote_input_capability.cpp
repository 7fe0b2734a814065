/*
 * Reads the message strictly: a different type, a non-boolean enabled or a reason of another type
 * rejects it whole.
 */
#include "core/remote_input_capability.hpp"

namespace lumaris::app {

std::optional<RemoteInputCapability> parseRemoteInputCapability(const QJsonObject& message) {
    if (message.value(u"type") != QJsonValue(QStringLiteral("input_capability"))) return std::nullopt;
    const QJsonValue enabled = message.value(u"enabled");
    if (!enabled.isBool()) return std::nullopt;

    const QJsonValue reason = message.value(u"reason");
    // An absent and a null reason both mean that none was given.
    if (reason.isUndefined() || reason.isNull()) return RemoteInputCapability{.enabled = enabled.toBool()};
    if (!reason.isString()) return std::nullopt;
    // A blank reason becomes none, which keeps the stored one non-empty.
    const QString text = reason.toString().trimmed();
    return RemoteInputCapability{.enabled = enabled.toBool(),
                                 .reason = text.isEmpty() ? std::nullopt : std::optional(text)};
}

}  // namespace lumaris::app
