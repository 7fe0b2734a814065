/*
 * Builds the punch message: five bytes with a usable session number, so 258 gives 00 02 01 00 00,
 * otherwise one.
 */
#include "gamestream/gamestream_media_punch.hpp"

#include <QtEndian>

namespace lumaris::app {

QByteArray gameStreamMediaPunch(std::optional<qint64> sessionId) {
    QByteArray punch(1, '\0');
    if (!sessionId || *sessionId <= 0 || *sessionId > 0xFFFFFFFFLL) return punch;
    char little[4];
    qToLittleEndian(static_cast<quint32>(*sessionId), little);
    punch.append(little, sizeof(little));
    return punch;
}

}  // namespace lumaris::app
