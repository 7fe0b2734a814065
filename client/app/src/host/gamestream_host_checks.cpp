/*
 * Checks text, queries and host answers against fixed limits and gives a plain yes or no, without
 * a reason. Small character and number tests feed the public checks, and some of those build on
 * others: a start response goes through the address checks, a session snapshot through the
 * identity check. No state is kept; the current time and the set of authorized viewers come from
 * the caller. A missing field that a check needs counts as invalid.
 */
#include "host/gamestream_host_checks.hpp"

#include <algorithm>
#include <array>

namespace lumaris::app {
namespace {

constexpr std::int64_t kNvhttpPort = 47989;
constexpr qsizetype kMaxIdentityLength = 128;
constexpr qsizetype kMaxServerNameBytes = 128;
constexpr qsizetype kCertificateDigestLength = 64;
constexpr qsizetype kLaunchTokenLength = 43;
constexpr qsizetype kMaxEndpointEntries = 4;
constexpr qsizetype kMaxPairedClients = 16;
constexpr std::size_t kMaxQueryEntries = 16;
constexpr qsizetype kMaxQueryKeyBytes = 64;
constexpr qsizetype kMaxQueryValueBytes = 2048;
constexpr qsizetype kMaxQueryBytes = 8192;
constexpr qsizetype kMaxControlBodyBytes = 65536;
constexpr std::int64_t kMaxLaunchTokenLifetimeMs = 60000;

bool isAsciiAlphanumeric(QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

bool isUrlSafeBase64(QChar c) {
    return isAsciiAlphanumeric(c) || c == u'_' || c == u'-';
}

bool isHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Covers 0x00 to 0x1F, DEL and 0x80 to 0x9F, so tabs and line breaks count as well.
bool hasControlCharacter(const QString& text) {
    return std::ranges::any_of(text, [](QChar c) {
        const char16_t unit = c.unicode();
        return unit <= 0x1f || (unit >= 0x7f && unit <= 0x9f);
    });
}

// True for empty text, so a caller that needs content tests the length itself.
template <typename Predicate>
bool allOf(const QString& text, Predicate predicate) {
    return std::ranges::all_of(text, predicate);
}

// QString::size counts UTF-16 units, not bytes: 100 letters "é" have size 100 but take 200 bytes
// here, over the server name limit of 128.
qsizetype utf8Length(const QString& text) {
    return text.toUtf8().size();
}

// Plain decimal digits only, no sign or spaces, at most `maxDigits` of them.
std::optional<int> decimal(QStringView text, qsizetype maxDigits) {
    if (text.isEmpty() || text.size() > maxDigits) return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    // Cannot overflow with the limits the callers pass: five digits give 99999 at most.
    return value;
}

bool allSocketAddresses(const QStringList& texts) {
    return std::ranges::all_of(texts, isValidEndpointSocketAddress);
}

}  // namespace

bool isValidHostIdentity(const QString& identity) {
    return !identity.isEmpty() && identity.size() <= kMaxIdentityLength && allOf(identity, [](QChar c) {
        return isAsciiAlphanumeric(c) || c == u'.' || c == u'_' || c == u':' || c == u'-';
    });
}

bool isValidServerName(const QString& name) {
    return !name.isEmpty() && utf8Length(name) <= kMaxServerNameBytes && !hasControlCharacter(name);
}

bool isValidEndpointIpv4(const QString& text) {
    const auto parts = QStringView(text).split(u'.');
    // split keeps empty parts, so "1..2.3" also has four; decimal then refuses the empty one.
    if (parts.size() != 4) return false;
    std::array<int, 4> bytes{};
    for (qsizetype index = 0; index < 4; ++index) {
        const auto value = decimal(parts[index], 3);
        if (!value || *value > 255) return false;
        bytes[static_cast<std::size_t>(index)] = *value;
    }
    // Only the addresses with all four bytes 255 or all four 0 are meant here; one that merely
    // ends in 255 or starts with 0 passes.
    const bool broadcast = std::ranges::all_of(bytes, [](int b) { return b == 255; });
    const bool unspecified = std::ranges::all_of(bytes, [](int b) { return b == 0; });
    const bool loopback = bytes[0] == 127;
    const bool multicast = bytes[0] >= 224 && bytes[0] <= 239;
    return !broadcast && !unspecified && !loopback && !multicast;
}

bool isValidEndpointSocketAddress(const QString& text) {
    const qsizetype colon = text.lastIndexOf(u':');
    // Below 1 covers both no colon (-1) and nothing before it (0). With several colons the last
    // one splits, and the left part then fails as IPv4.
    if (colon < 1) return false;
    const auto port = decimal(QStringView(text).mid(colon + 1), 5);
    return port && *port >= 1 && *port <= 65535 && isValidEndpointIpv4(text.left(colon));
}

bool isValidEndpointAddress(const QString& text) {
    return text.contains(u':') ? isValidEndpointSocketAddress(text) : isValidEndpointIpv4(text);
}

bool isValidStartResponse(const CaptureResponse& response) {
    const auto certificate = response.certificateSha256.value_or(QString());
    if (response.gameStreamRunning != true || response.port != kNvhttpPort ||
        certificate.size() != kCertificateDigestLength || !allOf(certificate, isHexDigit)) {
        return false;
    }
    const auto& addresses = response.addresses;
    if (!addresses || addresses->isEmpty() || addresses->size() > kMaxEndpointEntries ||
        !std::ranges::all_of(*addresses, isValidEndpointAddress)) {
        return false;
    }
    const auto& video = response.videoCandidates;
    const auto& audio = response.audioCandidates;
    const auto& control = response.controlCandidates;
    // The sizes are read only after all three lists are known to be present, since dereferencing
    // an empty optional is undefined behaviour.
    if (!video || !audio || !control || video->isEmpty() || video->size() > kMaxEndpointEntries ||
        audio->size() != video->size() || control->size() != video->size()) {
        return false;
    }
    return allSocketAddresses(*video) && allSocketAddresses(*audio) && allSocketAddresses(*control);
}

bool isValidControlQuery(const ControlQuery& query) {
    if (query.size() > kMaxQueryEntries) return false;
    qsizetype total = 0;
    for (const auto& [key, value] : query) {
        const qsizetype keyBytes = utf8Length(key);
        const qsizetype valueBytes = utf8Length(value);
        if (key.isEmpty() || !allOf(key, isUrlSafeBase64) || keyBytes > kMaxQueryKeyBytes) return false;
        if (valueBytes > kMaxQueryValueBytes || hasControlCharacter(value)) return false;
        // The limits per entry alone would allow 16 * (64 + 2048) = 33792 bytes, so the sum is
        // limited too. Four values of 2048 bytes already use up the 8192, and their keys take the
        // query over it.
        total += keyBytes + valueBytes;
        if (total > kMaxQueryBytes) return false;
    }
    return true;
}

bool isValidAuthorizationResponse(const CaptureResponse& response, const QString& hostId, std::int64_t nowMs) {
    // With nowMs 1000000, an expiry from 1000001 to 1060000 passes; one equal to nowMs counts as
    // expired. A missing token becomes empty text and fails the length test.
    const auto token = response.launchToken.value_or(QString());
    return response.success && response.hostId == hostId && token.size() == kLaunchTokenLength &&
           allOf(token, isUrlSafeBase64) && response.expiresAtMs && *response.expiresAtMs > nowMs &&
           *response.expiresAtMs <= nowMs + kMaxLaunchTokenLifetimeMs;
}

bool isValidSessionSnapshot(const CaptureResponse& response, const QSet<QString>& authorized) {
    if (!response.success || !response.pairedClients || response.pairedClients->size() > kMaxPairedClients)
        return false;
    // An empty list passes, a missing one does not. One unknown, malformed or repeated viewer
    // rejects the whole answer.
    QSet<QString> seen;
    for (const QString& viewer : *response.pairedClients) {
        if (!isValidHostIdentity(viewer) || !authorized.contains(viewer) || seen.contains(viewer)) return false;
        seen.insert(viewer);
    }
    return true;
}

bool isValidControlResponse(const CaptureResponse& response) {
    // The body must be present but may be empty.
    return response.success && response.statusCode && *response.statusCode >= 100 && *response.statusCode <= 599 &&
           response.body && utf8Length(*response.body) <= kMaxControlBodyBytes;
}

}  // namespace lumaris::app
