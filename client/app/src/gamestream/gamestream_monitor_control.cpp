/*
 * Reads a host's monitor reply and decides whether it may be believed. The parser pulls attributes
 * out of the element's text and rejects incomplete or out-of-range replies. The sequence numbers
 * each selection, and the resulting authority is what a reply of protocol 2 or more must repeat,
 * so an answer to an earlier selection does not match a later one.
 */
#include "gamestream/gamestream_monitor_control.hpp"

#include <QRegularExpression>

#include "core/host_monitor_limit.hpp"
#include "gamestream/nvhttp_text.hpp"

namespace lumaris::app {
namespace {

// Takes unsigned digits only, so a minus sign or an empty value gives none. The word boundary
// stops a longer name from matching: "count" is not found in "monitor_count", as the underscore is
// a word character.
std::optional<qint64> integerAttribute(const QString& attributes, const QString& name) {
    const QRegularExpression pattern(QStringLiteral("\\b%1=\"([0-9]+)\"").arg(QRegularExpression::escape(name)));
    const auto match = pattern.match(attributes);
    if (!match.hasMatch()) return std::nullopt;
    return parseDecimal(match.captured(1));
}

// An attribute that is present but empty gives an empty string, a missing one gives none. For
// example, "&amp;lt;" ends as "&lt;" and not as "<", because the "&lt;" step has already run.
std::optional<QString> textAttribute(const QString& attributes, const QString& name) {
    const QRegularExpression pattern(QStringLiteral("\\b%1=\"([^\"]*)\"").arg(QRegularExpression::escape(name)));
    const auto match = pattern.match(attributes);
    if (!match.hasMatch()) return std::nullopt;
    // The ampersand last, so that an escaped entity is decoded once only.
    return match.captured(1)
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&apos;"), QStringLiteral("'"))
        .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

}  // namespace

// Zero means that nothing was reserved yet, so the first call gives 1 whether or not it advances.
// A query, a selection and another query then give 1, 2 and 2.
GameStreamMonitorControlAuthority GameStreamMonitorAuthoritySequence::reserve(qint64 gameSession,
                                                                              const QString& signalingEpoch,
                                                                              bool advance) {
    if (generation_ == 0) {
        generation_ = 1;
    } else if (advance) {
        ++generation_;
    }
    return {gameSession, signalingEpoch, generation_};
}

// An authority goes stale as soon as a later selection advances the generation, even when session
// and epoch are unchanged.
bool GameStreamMonitorAuthoritySequence::isCurrent(const GameStreamMonitorControlAuthority& authority,
                                                   qint64 gameSession, const QString& signalingEpoch) const {
    return authority.gameSession == gameSession && authority.signalingEpoch == signalingEpoch &&
           authority.selectionGeneration == generation_;
}

std::optional<GsMonitorsReply> parseMonitorsControlResponse(const QString& xml) {
    static const QRegularExpression element(QStringLiteral("<monitors\\b([^>]*)/>"));
    const auto match = element.match(xml);
    if (!match.hasMatch()) return std::nullopt;
    const QString attributes = match.captured(1);
    const auto count = integerAttribute(attributes, QStringLiteral("count"));
    const auto index = integerAttribute(attributes, QStringLiteral("index"));
    if (!count || !index) return std::nullopt;
    // No lower bound is needed, since the pattern admits no minus sign.
    if (*count > kMaxHostMonitors || *index >= kMaxHostMonitors) return std::nullopt;
    GsMonitorsReply reply{.count = *count, .index = *index};
    const auto displayId = integerAttribute(attributes, QStringLiteral("display_id"));
    const auto width = integerAttribute(attributes, QStringLiteral("width"));
    const auto height = integerAttribute(attributes, QStringLiteral("height"));
    // A zero width, for example, leaves all three fields empty, but the reply itself still counts.
    if (displayId && width && height && *width > 0 && *height > 0) {
        reply.displayId = displayId;
        reply.width = width;
        reply.height = height;
    }
    reply.protocol = integerAttribute(attributes, QStringLiteral("protocol")).value_or(1);
    reply.gameSession = integerAttribute(attributes, QStringLiteral("gamesession"));
    reply.selectionGeneration = integerAttribute(attributes, QStringLiteral("selection_generation"));
    reply.signalingEpoch = textAttribute(attributes, QStringLiteral("signaling_epoch"));
    // value_or turns a missing field into 0 or an empty string, so missing and blank fields fail
    // alike. Below protocol 2 these fields are kept as found, without a check.
    if (reply.protocol >= 2 &&
        (reply.gameSession.value_or(0) <= 0 || reply.signalingEpoch.value_or(QString()).isEmpty() ||
         reply.selectionGeneration.value_or(0) <= 0)) {
        return std::nullopt;
    }
    return reply;
}

bool monitorControlAuthorityMatches(const GsMonitorsReply& reply,
                                    const std::optional<GameStreamMonitorControlAuthority>& authority,
                                    bool version2Seen) {
    if (reply.protocol < 2) return !version2Seen;
    if (!authority) return false;
    // An empty optional never equals a plain value, so a field missing from the reply fails the
    // match.
    return reply.gameSession == authority->gameSession && reply.signalingEpoch == authority->signalingEpoch &&
           reply.selectionGeneration == authority->selectionGeneration;
}

}  // namespace lumaris::app
