/*
 * Builds the short string by which clipboard synchronisation tells a content it has already sent
 * or applied from a new one.
 */
#include "host/host_clipboard_content.hpp"

#include <QHash>

namespace lumaris::app {

QString hostClipboardFingerprint(const ClipboardContent& content) {
    if (const QString* text = content.asText()) {
        return QStringLiteral("text:%1:%2").arg(text->size()).arg(qHash(*text, 0));
    }
    const QByteArray& png = *content.asPng();
    return QStringLiteral("png:%1:%2").arg(png.size()).arg(qHash(png, 0));
}

}  // namespace lumaris::app
