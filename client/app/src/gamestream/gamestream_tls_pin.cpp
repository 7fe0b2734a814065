/*
 * Computes SHA-256 digests as lower-case hexadecimal text and compares a certificate's digest with
 * a pin in that form.
 */
#include "gamestream/gamestream_tls_pin.hpp"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace lumaris::app {

QString gameStreamSha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool gameStreamPinMatchesDer(const QByteArray& der, const QString& pin) {
    // Anchoring makes the whole pin match, so an empty pin or one with extra characters is refused
    // before any hashing.
    static const QRegularExpression digest(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    const QString expected = pin.trimmed().toLower();
    return digest.match(expected).hasMatch() && gameStreamSha256Hex(der) == expected;
}

}  // namespace lumaris::app
