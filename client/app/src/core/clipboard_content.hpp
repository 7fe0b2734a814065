#pragma once

#include <QByteArray>
#include <QString>

#include <variant>

namespace lumaris::app {

// What a clipboard holds, as synchronisation sees it: plain text or a PNG.
struct ClipboardContent {
    std::variant<QString, QByteArray> value;

    static ClipboardContent text(QString text) { return {std::move(text)}; }
    static ClipboardContent png(QByteArray png) { return {std::move(png)}; }

    const QString* asText() const { return std::get_if<QString>(&value); }
    const QByteArray* asPng() const { return std::get_if<QByteArray>(&value); }

    bool operator==(const ClipboardContent&) const = default;
};

}  // namespace lumaris::app
