/*
 * Sorts the service's error codes into a few known kinds and gives them fixed texts. Codes are
 * normalised before comparison, so spelling variants of one code meet the same entry. Message text
 * is consulted only to recognise a sign-in failure that came without a code.
 */
#include "signaling/signaling_server_error.hpp"

#include <QStringList>

namespace lumaris::app {
namespace {

// Entries have to be in normalised form already, because they are compared with normalised codes:
// "token_expired" in this list would never match.
const QStringList kAuthenticationCodes = {QStringLiteral("authenticationfailed"), QStringLiteral("sessionexpired"),
                                          QStringLiteral("unauthorized"), QStringLiteral("tokenexpired"),
                                          QStringLiteral("invalidtoken")};
// Searched for in lower-cased message text that keeps its inner spaces, so these are lower case
// and spaced, unlike the codes above.
const QStringList kAuthenticationPhrases = {QStringLiteral("authentication required"),
                                            QStringLiteral("session expired"), QStringLiteral("token expired"),
                                            QStringLiteral("invalid token"), QStringLiteral("unauthorized")};
const QString kIdentityConflictCode = QStringLiteral("deviceidentityconflict");

// A code of blanks counts as absent, which lets the message decide.
bool hasCode(const std::optional<QString>& code) {
    return code && !code->trimmed().isEmpty();
}

}  // namespace

QString normalizeSignalingErrorCode(const QString& code) {
    QString normalized;
    for (const QChar c : code) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) normalized += c.toLower();
    }
    return normalized;
}

QString safeSignalingServerErrorMessage(const std::optional<QString>& code) {
    // A missing code becomes empty text, matches none of the kinds and ends at the general
    // message.
    const QString normalized = code ? normalizeSignalingErrorCode(*code) : QString();
    if (kAuthenticationCodes.contains(normalized))
        return QStringLiteral("Sign-in authorization was rejected by the server.");
    if (normalized == kIdentityConflictCode)
        return QStringLiteral("The saved host identity belongs to another account.");
    if (normalized == u"serviceunavailable")
        return QStringLiteral("The registration service is temporarily unavailable.");
    return QStringLiteral("The server rejected the request.");
}

bool isExplicitSignalingAuthenticationError(const std::optional<QString>& code, const std::optional<QString>& message) {
    // Returning here keeps the message from overruling a code: "RateLimited" with the message
    // "token expired" is not a sign-in failure.
    if (hasCode(code)) return kAuthenticationCodes.contains(normalizeSignalingErrorCode(*code));
    if (!message) return false;
    const QString text = message->trimmed().toLower();
    return !text.isEmpty() &&
           std::ranges::any_of(kAuthenticationPhrases, [&](const QString& phrase) { return text.contains(phrase); });
}

bool isDeviceIdentityConflictError(const std::optional<QString>& code) {
    return hasCode(code) && normalizeSignalingErrorCode(*code) == kIdentityConflictCode;
}

}  // namespace lumaris::app
