#pragma once

#include <QByteArray>
#include <QString>

namespace lumaris::app {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
QString gameStreamSha256Hex(const QByteArray& bytes);

// Whether a DER certificate's digest is `pin` (trimmed, in any letter case). A pin that is not
// 64 hexadecimal digits matches nothing.
bool gameStreamPinMatchesDer(const QByteArray& der, const QString& pin);

}  // namespace lumaris::app
