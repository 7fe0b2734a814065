#pragma once

#include <QByteArray>
#include <QString>

namespace lumaris::app {

// The compact JSON text of a "clipboard" message with the whole content, keys in this order:
// "type", "format" ("text" or "image"), then "text", or "mime" "image/png" and "data" (the PNG in
// standard Base64). Larger images travel as image chunks instead.
QByteArray buildClipboardTextMessage(const QString& text);
QByteArray buildClipboardImageMessage(const QByteArray& png);

}  // namespace lumaris::app
