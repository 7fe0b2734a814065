#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumaris::app {

// The compact JSON text of a "clipboard" message with the whole content, keys in this order:
// "type", "format" ("text" or "image"), then "text", or "mime" "image/png" and "data" (the PNG in
// standard Base64). Larger images travel as image chunks instead.
QByteArray buildClipboardTextMessage(const QString& text);
QByteArray buildClipboardImageMessage(const QByteArray& png);
// The text message when it is at most `limit` bytes long; a text that cannot fit is not encoded.
std::optional<QByteArray> buildClipboardTextMessageWithin(const QString& text, qsizetype limit);
// The length of the UTF-8 of `text`, counted without encoding it: a long text takes a while.
qsizetype clipboardUtf8Length(QStringView text);

}  // namespace lumaris::app
