/*
 * Turns a JSON endpoint record into typed values and refuses it at the first required field that
 * breaks a rule. Lists are treated more leniently: unusable addresses are skipped and the record
 * fails only if none is left, while bad UDP candidates merely leave it without targets. Text
 * fields are matched against anchored patterns, and addresses go through the shared splitting and
 * IPv4 helpers before their ports are range-checked here.
 */
#include "connection/direct_gamestream_endpoint.hpp"

#include <QJsonArray>
#include <QRegularExpression>

#include <array>

#include "connection/gamestream_address.hpp"
#include "core/json_number.hpp"
#include "gamestream/gamestream_capability.hpp"

namespace lumaris::app {
namespace {

constexpr qsizetype kMaxAddresses = 2;
// The host publishes its local candidate, then the UPnP-mapped one, then the STUN-reflexive one.
constexpr qsizetype kMaxUdpCandidates = 4;

// Covers the whole text only because the callers build their patterns with `anchoredPattern`. With
// a bare pattern, "ab c" would pass on the strength of "ab".
bool matchesWhole(const QString& text, const QRegularExpression& pattern) {
    return pattern.match(text).hasMatch();
}

const QRegularExpression& clientIdPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[A-Za-z0-9._:-]{1,128}"));
    return pattern;
}

// Needed after each split, because splitGameStreamAddress returns any integer that fits, such as
// 0, -5 or 70000.
bool isPort(int port) {
    return port >= 1 && port <= 65535;
}

// Absent is fine; present must be text that matches the identifier pattern.
bool optionalIdentifier(const QJsonObject& payload, QStringView key, std::optional<QString>& out) {
    const QJsonValue value = payload.value(key);
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString() || !matchesWhole(value.toString(), clientIdPattern())) return false;
    out = value.toString();
    return true;
}

QStringList acceptedAddresses(const QJsonArray& elements, int port) {
    QStringList addresses;
    for (const QJsonValue& element : elements) {
        if (!element.isString()) continue;
        const QString address = element.toString();
        const GameStreamHostPort split = splitGameStreamAddress(address, port);
        if (!parseIpv4Literal(split.host) || !isPort(split.port) || addresses.contains(address)) continue;
        addresses.append(address);
        if (addresses.size() == kMaxAddresses) break;
    }
    return addresses;
}

std::optional<GameStreamUdpTarget> targetAt(const std::array<QJsonArray, 3>& lists, qsizetype index) {
    std::array<GameStreamHostPort, 3> parts;
    for (std::size_t kind = 0; kind < lists.size(); ++kind) {
        const QJsonValue element = lists[kind].at(index);
        if (!element.isString()) return std::nullopt;
        // The default of 0 is not a valid port, so an entry that names no port of its own is
        // refused by the next check.
        parts[kind] = splitGameStreamAddress(element.toString(), 0);
        if (!isPort(parts[kind].port)) return std::nullopt;
    }
    if (parts[1].host != parts[0].host || parts[2].host != parts[0].host || !parseIpv4Literal(parts[0].host)) {
        return std::nullopt;
    }
    return GameStreamUdpTarget{parts[0].host, parts[0].port, parts[1].port, parts[2].port};
}

}  // namespace

std::vector<GameStreamUdpTarget> parseGameStreamUdpTargets(const QJsonValue& candidates) {
    if (!candidates.isObject()) return {};
    const QJsonObject map = candidates.toObject();
    const std::array<QJsonValue, 3> values{map.value(u"video"), map.value(u"audio"), map.value(u"control")};
    for (const QJsonValue& value : values) {
        if (!value.isArray()) return {};
    }
    const std::array<QJsonArray, 3> lists{values[0].toArray(), values[1].toArray(), values[2].toArray()};
    const qsizetype count = lists[0].size();
    // Entries are paired by index, so lists of unequal length are refused as a whole. Too many
    // candidates also give no targets instead of being cut to the limit.
    if (lists[1].size() != count || lists[2].size() != count || count > kMaxUdpCandidates) return {};
    std::vector<GameStreamUdpTarget> targets;
    for (qsizetype index = 0; index < count; ++index) {
        if (auto target = targetAt(lists, index)) targets.push_back(std::move(*target));
    }
    auto normalized = normalizeGameStreamUdpTargets(targets);
    return normalized ? std::move(*normalized) : std::vector<GameStreamUdpTarget>{};
}

std::optional<DirectGameStreamEndpoint> parseDirectGameStreamEndpoint(const Clock& clock, const QJsonObject& payload) {
    DirectGameStreamEndpoint endpoint;
    const QJsonValue host = payload.value(u"host_client_id");
    if (!host.isString() || !matchesWhole(host.toString(), clientIdPattern())) return std::nullopt;
    endpoint.hostClientId = host.toString();
    // Both ids may be absent, but an empty one rejects the record, since the pattern wants at
    // least one character.
    if (!optionalIdentifier(payload, u"session_id", endpoint.sessionId) ||
        !optionalIdentifier(payload, u"request_id", endpoint.requestId)) {
        return std::nullopt;
    }

    const auto port = wholeJsonNumber(payload.value(u"port"));
    // A missing or fractional port compares unequal as well. Only the default is accepted here,
    // though an address may still carry its own port.
    if (port != kDefaultGameStreamHttpsPort) return std::nullopt;
    endpoint.port = kDefaultGameStreamHttpsPort;
    const QJsonValue addresses = payload.value(u"addresses");
    if (!addresses.isArray()) return std::nullopt;
    endpoint.addresses = acceptedAddresses(addresses.toArray(), endpoint.port);
    if (endpoint.addresses.isEmpty()) return std::nullopt;

    static const QRegularExpression digestPattern(QRegularExpression::anchoredPattern(u"[0-9a-f]{64}"));
    const QJsonValue digest = payload.value(u"certificate_sha256");
    // Lower-cased before matching, so upper-case digits are accepted and the stored digest has a
    // single form to compare with.
    if (!digest.isString() || !matchesWhole(digest.toString().toLower(), digestPattern)) return std::nullopt;
    endpoint.certificateSha256 = digest.toString().toLower();

    static const QRegularExpression tokenPattern(QRegularExpression::anchoredPattern(u"[A-Za-z0-9_-]{43}"));
    const QJsonValue token = payload.value(u"launch_token");
    if (!token.isString() || !matchesWhole(token.toString(), tokenPattern)) return std::nullopt;
    endpoint.launchToken = SecretText(token.toString());

    const auto expiresAtMs = wholeJsonNumber(payload.value(u"expires_at_ms"));
    if (!expiresAtMs || !isPlausibleGameStreamCapabilityExpiry(clock, *expiresAtMs)) return std::nullopt;
    endpoint.expiresAtMs = *expiresAtMs;

    // Cannot fail the record: a missing map reads as undefined, which gives an empty list.
    endpoint.udpTargets = parseGameStreamUdpTargets(payload.value(u"udp_candidates"));
    return endpoint;
}

}  // namespace lumaris::app
