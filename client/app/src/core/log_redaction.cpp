/*
 * Masks secrets in a message with one regular expression, after a plain search that spares
 * messages without a marker the costlier match.
 */
#include "core/log_redaction.hpp"

#include <QRegularExpression>

namespace lumaris::app {

QString redactSecrets(const QString& message) {
    static const QRegularExpression secret(QStringLiteral(R"((token=|\bbearer\s+)[^\s&"',;)\]}>]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (!message.contains(QStringLiteral("token="), Qt::CaseInsensitive) &&
        !message.contains(QStringLiteral("bearer"), Qt::CaseInsensitive)) {
        return message;
    }
    QString redacted = message;
    // The group puts the marker back as written: "Token=abc&x=1" becomes "Token=<redacted>&x=1".
    redacted.replace(secret, QStringLiteral("\\1<redacted>"));
    return redacted;
}

}  // namespace lumaris::app
