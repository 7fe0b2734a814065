/*
 * Checks text against the UUID wire pattern and creates random UUIDs, without the braces that the
 * pattern would refuse.
 */
#include "signaling/signaling_uuid.hpp"

#include <QRegularExpression>
#include <QUuid>

namespace lumaris::app {

bool matchesUuidWirePattern(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$"));
    return pattern.match(text).hasMatch();
}

QString newUuidV4() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace lumaris::app
