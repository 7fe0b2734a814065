#include "core/clipboard_message.hpp"

#include <nlohmann/json.hpp>

namespace lumaris::app {

QByteArray buildClipboardTextMessage(const QString& text) {
    const nlohmann::ordered_json message{{"type", "clipboard"}, {"format", "text"}, {"text", text.toStdString()}};
    return QByteArray::fromStdString(message.dump());
}

std::optional<QByteArray> buildClipboardTextMessageWithin(const QString& text, qsizetype limit) {
    // Each UTF-16 code unit takes at least one byte of UTF-8.
    if (text.size() > limit) return std::nullopt;
    QByteArray message = buildClipboardTextMessage(text);
    if (message.size() > limit) return std::nullopt;
    return message;
}

qsizetype clipboardUtf8Length(QStringView text) {
    qsizetype bytes = 0;
    for (const QChar character : text) {
        const char16_t unit = character.unicode();
        // A surrogate pair is four bytes, two for each of its halves.
        bytes += unit < 0x80 ? 1 : (unit < 0x800 || character.isSurrogate()) ? 2 : 3;
    }
    return bytes;
}

QByteArray buildClipboardImageMessage(const QByteArray& png) {
    const nlohmann::ordered_json message{
        {"type", "clipboard"}, {"format", "image"}, {"mime", "image/png"}, {"data", png.toBase64().toStdString()}};
    return QByteArray::fromStdString(message.dump());
}

}  // namespace lumaris::app
