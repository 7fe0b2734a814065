/*
 * Builds the hash strings by which clipboard readings are compared; the "text:" and "image:"
 * prefixes keep the two kinds apart.
 */
#include "session/clipboard_snapshot.hpp"

#include <QHash>

#include <cstdint>

namespace lumaris::app {
namespace {

constexpr std::uint32_t kFnvOffsetBasis = 2'166'136'261u;
constexpr std::uint32_t kFnvPrime = 16'777'619u;

}  // namespace

ClipboardSnapshot ClipboardSnapshot::of(ClipboardContent content) {
    // Hashed before `content` is moved from; content without text must hold a PNG.
    QString hash = content.asText() ? clipboardTextHash(*content.asText()) : clipboardImageHash(*content.asPng());
    return {std::move(content), std::move(hash)};
}

QString clipboardTextHash(const QString& text) {
    return QStringLiteral("text:%1:%2").arg(text.size()).arg(qHash(text, 0));
}

QString clipboardImageHash(const QByteArray& png) {
    std::uint32_t hash = kFnvOffsetBasis;
    // The cast stops a signed char from extending its sign into the upper bits.
    for (const char byte : png) hash = (hash ^ static_cast<std::uint8_t>(byte)) * kFnvPrime;
    return QStringLiteral("image:%1:%2").arg(png.size()).arg(hash);
}

}  // namespace lumaris::app
