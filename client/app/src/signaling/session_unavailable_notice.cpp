/*
 * Turns a host's refusal payload into a typed notice, words the retry advice for the user, and
 * tells whether a notice concerns a given host and session.
 */
#include "signaling/session_unavailable_notice.hpp"

#include "core/json_number.hpp"
#include "signaling/signaling_message.hpp"

namespace lumaris::app {
namespace {

constexpr std::int64_t kLongestRetryMs = 300'000;

}  // namespace

QString SessionUnavailableNotice::actionableMessage() const {
    // Rounds up to whole seconds, so the advice is never shorter than the host asked for: 1 ms
    // gives (1 + 999) / 1000 = 1, and 1001 ms gives 2.
    const qint64 seconds = (retryAfter.count() + 999) / 1000;
    return QStringLiteral("The host screen capture subsystem is temporarily unavailable. Retry in %1 second%2.")
        .arg(seconds)
        .arg(seconds == 1 ? QString() : QStringLiteral("s"));
}

std::optional<SessionUnavailableNotice> parseSessionUnavailableNotice(const QJsonObject& payload) {
    // The trimmed copies serve only as blank checks. The notice below keeps both ids exactly as
    // sent, because sessionUnavailableAppliesToPeer compares them character by character.
    const auto peerId = nonBlankText(payload, u"peer_id");
    const auto sessionId = nonBlankText(payload, u"session_id");
    const auto retryMs = wholeJsonNumber(payload.value(u"retry_after_ms"));
    if (!peerId || !sessionId || payload.value(u"reason").toString() != u"capture_subsystem_unhealthy") {
        return std::nullopt;
    }
    if (!retryMs || *retryMs < 1 || *retryMs > kLongestRetryMs) return std::nullopt;
    return SessionUnavailableNotice{
        .peerId = payload.value(u"peer_id").toString(),
        .sessionId = payload.value(u"session_id").toString(),
        .reason = QStringLiteral("capture_subsystem_unhealthy"),
        .retryAfter = std::chrono::milliseconds(*retryMs),
        .captureSubsystemUnhealthy = true,
    };
}

bool sessionUnavailableAppliesToPeer(const std::optional<SessionUnavailableNotice>& notice, const QString& hostClientId,
                                     const QString& sessionId) {
    return notice && notice->peerId == hostClientId && notice->sessionId == sessionId;
}

}  // namespace lumaris::app
