/*
 * Builds monitor-control requests and checks the host's replies against the authority the viewer
 * reserved. Reply fields are read leniently, under snake or camel case names, and then a protocol
 * is settled; it decides whether the authority must match in full or a legacy message may pass.
 * Monitor count and index are bounded separately from that check.
 */
#include "session/monitor_control_authority.hpp"

#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/host_monitor_limit.hpp"

namespace lumaris::app {
namespace {

// The snake-case key wins whenever it is present, even when its value is null.
QJsonValue eitherKey(const QJsonObject& message, QStringView snake, QStringView camel) {
    return message.contains(snake) ? message.value(snake) : message.value(camel);
}

// A number beyond 64 bits is held at their end.
std::optional<std::int64_t> truncated(const QJsonValue& value) {
    if (!value.isDouble() || !std::isfinite(value.toDouble())) return std::nullopt;
    const double number = std::trunc(value.toDouble());
    // 2^63 does not fit in 64 signed bits but -2^63 does, hence >= here and < below. Casting a
    // double outside that range would be undefined.
    if (number >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (number < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// A number is truncated; anything else is read from its text form.
std::optional<std::int64_t> integerOf(const QJsonValue& value) {
    // The text " 42 " reads as 42 and "4.5" as none, whereas the number 4.5 reads as 4.
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (value.isDouble()) return truncated(value);
    bool ok = false;
    const QString text = value.isString() ? value.toString() : value.toVariant().toString();
    const std::int64_t parsed = text.trimmed().toLongLong(&ok);
    return ok ? std::optional(parsed) : std::nullopt;
}

}  // namespace

InputMessage monitorControlMessage(const char* type, std::optional<int> index,
                                   const std::optional<GameStreamMonitorControlAuthority>& authority) {
    InputMessage message{{"type", type}};
    if (index) message["index"] = *index;
    if (authority) {
        message["gamesession"] = authority->gameSession;
        message["signaling_epoch"] = authority->signalingEpoch.toStdString();
        message["selection_generation"] = authority->selectionGeneration;
        message["protocol"] = 2;
    }
    return message;
}

int monitorInfoProtocol(const QJsonObject& message) {
    if (const auto protocol = truncated(message.value(u"protocol"))) return static_cast<int>(*protocol);
    return message.contains(u"gamesession") || message.contains(u"gameSessionId") ? 2 : 1;
}

bool monitorInfoMessageMatchesAuthority(const QJsonObject& message,
                                        const std::optional<GameStreamMonitorControlAuthority>& reserved,
                                        bool protocol2Seen) {
    const QJsonValue sessionValue = eitherKey(message, u"gamesession", u"gameSessionId");
    const QJsonValue epoch = eitherKey(message, u"signaling_epoch", u"signalingEpoch");
    const QJsonValue generationValue = eitherKey(message, u"selection_generation", u"selectionGeneration");
    const auto session = integerOf(sessionValue);
    const auto generation = integerOf(generationValue);
    const bool hasEpoch = !epoch.isUndefined() && !epoch.isNull();
    const auto declared = truncated(message.value(u"protocol"));
    const bool authorityFields = session || hasEpoch || generation;
    int protocol = 1;
    // A declared protocol wins over what the fields suggest. Without one, a single authority field
    // is enough to make the message protocol 2 and so subject to the full match.
    if (declared) {
        protocol = static_cast<int>(*declared);
    } else if (authorityFields) {
        protocol = 2;
    }
    if (protocol < 2) return !protocol2Seen;
    if (!reserved) return false;
    // A missing session or generation is an empty optional, which equals no reserved number, so
    // all three fields have to be present.
    return session == reserved->gameSession && epoch.isString() && epoch.toString() == reserved->signalingEpoch &&
           generation == reserved->selectionGeneration;
}

std::optional<HostMonitorInfo> readHostMonitorInfo(const QJsonObject& message) {
    const auto count = truncated(message.value(u"count"));
    const auto index = truncated(message.value(u"index"));
    // The upper bounds are tested on the 64-bit values, before the casts to int. Negative values
    // pass here and are raised below: a count of -3 becomes 1, an index of -3 becomes 0.
    if (count.value_or(1) > kMaxHostMonitors || index.value_or(0) >= kMaxHostMonitors) return std::nullopt;
    return HostMonitorInfo{static_cast<int>(std::max<std::int64_t>(count.value_or(1), 1)),
                           static_cast<int>(std::max<std::int64_t>(index.value_or(0), 0))};
}

}  // namespace lumaris::app
