#pragma once

#include <QByteArray>
#include <QString>

#include <variant>

namespace lumaris::app {

// What the host's clipboard holds, as synchronisation sees it: plain text or a PNG.
struct HostClipboardContent {
    std::variant<QString, QByteArray> value;

    static HostClipboardContent text(QString text) { return {std::move(text)}; }
    static HostClipboardContent png(QByteArray png) { return {std::move(png)}; }

    const QString* asText() const { return std::get_if<QString>(&value); }
    const QByteArray* asPng() const { return std::get_if<QByteArray>(&value); }

    // "text:<length>:<hash>" or "png:<length>:<hash of the first 256 bytes>": two PNGs of one
    // length that begin alike count as the same content. Stable within the process.
    QString fingerprint() const;

    bool operator==(const HostClipboardContent&) const = default;
};

}  // namespace lumaris::app
