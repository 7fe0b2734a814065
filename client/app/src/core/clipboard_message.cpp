#include "core/clipboard_message.hpp"

#include <nlohmann/json.hpp>

namespace lumaris::app {

QByteArray buildClipboardTextMessage(const QString& text) {
    const nlohmann::ordered_json message{{"type", "clipboard"}, {"format", "text"}, {"text", text.toStdString()}};
    return QByteArray::fromStdString(message.dump());
}

QByteArray buildClipboardImageMessage(const QByteArray& png) {
    const nlohmann::ordered_json message{
        {"type", "clipboard"}, {"format", "image"}, {"mime", "image/png"}, {"data", png.toBase64().toStdString()}};
    return QByteArray::fromStdString(message.dump());
}

}  // namespace lumaris::app
