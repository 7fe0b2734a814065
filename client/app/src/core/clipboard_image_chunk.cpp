/*
 * Cuts a PNG or a text's UTF-8 into numbered Base64 chunks and wraps each as a JSON message. Both
 * public builders share one path, where the format picks the size limit, the error kind and the
 * names in the message. The path checks the size, draws one transfer id, checks the chunk count,
 * then slices and measures each frame. The first check that fails ends it with an error, and the
 * messages built so far are dropped.
 */
#include "core/clipboard_image_chunk.hpp"

#include <QRegularExpression>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace lumaris::app {
namespace {

using Kind = ClipboardChunkBuildError::Kind;

ClipboardChunkMessages buildChunkMessages(const QByteArray& content, ClipboardChunkFormat format) {
    const bool image = format == ClipboardChunkFormat::Image;
    const qsizetype size = content.size();
    // The limit itself is still allowed and empty content is refused, so at least one chunk
    // follows from here.
    if (size == 0 || size > (image ? kClipboardPngMaximumBytes : kClipboardTextMaximumBytes)) {
        return std::unexpected(ClipboardChunkBuildError{image ? Kind::PngSize : Kind::TextSize, size});
    }

    const QString transferId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!isValidClipboardTransferId(transferId)) return std::unexpected(ClipboardChunkBuildError{Kind::TransferId});

    // Rounded up: 100000 bytes give 3 chunks, of 43008, 43008 and 13984 bytes. The largest allowed
    // content, 6290688 bytes, gives 147, exactly the maximum, so the next check can fail only if
    // the constants change.
    const qsizetype chunkCount = clipboardChunkCount(size);
    if (chunkCount > kClipboardChunkMaximumCount) {
        return std::unexpected(ClipboardChunkBuildError{Kind::ChunkCount, chunkCount});
    }

    std::vector<ClipboardChunkMessage> messages;
    messages.reserve(static_cast<std::size_t>(chunkCount));
    for (qsizetype index = 0; index < chunkCount; ++index) {
        const qsizetype start = index * kClipboardChunkRawBytes;
        // The min can shorten only the last slice. 43008 is a multiple of 3, so a full chunk
        // encodes to 57344 characters without padding.
        ClipboardChunkMessage message{
            .format = format,
            .transferId = transferId,
            .chunkIndex = index,
            .chunkCount = chunkCount,
            .totalBytes = size,
            .data = content.sliced(start, std::min(kClipboardChunkRawBytes, size - start)).toBase64(),
        };
        // Serialised here just to measure it. A full chunk leaves 61440 - 57344 = 4096 bytes for
        // the rest of the JSON.
        const qsizetype frameSize = message.toJson().size();
        if (frameSize > kClipboardChunkFrameLimit) {
            return std::unexpected(ClipboardChunkBuildError{Kind::FrameSize, frameSize});
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

}  // namespace

QString clipboardChunkFormatName(ClipboardChunkFormat format) {
    return format == ClipboardChunkFormat::Image ? QStringLiteral("image_chunk") : QStringLiteral("text_chunk");
}

QString clipboardChunkMimeType(ClipboardChunkFormat format) {
    return format == ClipboardChunkFormat::Image ? QStringLiteral("image/png")
                                                 : QStringLiteral("text/plain;charset=utf-8");
}

QByteArray ClipboardChunkMessage::toJson() const {
    // ordered_json keeps the keys in the order written here; plain nlohmann::json would sort them
    // by name.
    const nlohmann::ordered_json message{
        {"type", "clipboard"},
        {"format", clipboardChunkFormatName(format).toStdString()},
        {"mime", clipboardChunkMimeType(format).toStdString()},
        {"transfer_id", transferId.toStdString()},
        {"chunk_index", chunkIndex},
        {"chunk_count", chunkCount},
        {"total_bytes", totalBytes},
        {"data", data.toStdString()},
    };
    return QByteArray::fromStdString(message.dump());
}

QString ClipboardChunkBuildError::argumentName() const {
    switch (kind) {
        case Kind::PngSize:
            return QStringLiteral("png.length");
        case Kind::TextSize:
            return QStringLiteral("text.length");
        case Kind::TransferId:
            return QStringLiteral("transferId");
        case Kind::ChunkCount:
            return QStringLiteral("chunkCount");
        case Kind::FrameSize:
            break;
    }
    return {};
}

QString ClipboardChunkBuildError::message() const {
    switch (kind) {
        case Kind::PngSize:
            // The figure is written out, so it must be changed together with
            // kClipboardPngMaximumBytes.
            return QStringLiteral("Clipboard PNG must be 1..6290688 bytes");
        case Kind::TextSize:
            return QStringLiteral("Clipboard text must be 1..6290688 bytes");
        case Kind::TransferId:
            return QStringLiteral("Must be a UUID");
        case Kind::ChunkCount:
            return QStringLiteral("Clipboard image requires too many chunks");
        case Kind::FrameSize:
            return QStringLiteral("Clipboard chunk frame is %1 bytes (limit %2)")
                .arg(value)
                .arg(kClipboardChunkFrameLimit);
    }
    return {};
}

ClipboardChunkMessages buildClipboardImageChunkMessages(const QByteArray& png) {
    return buildChunkMessages(png, ClipboardChunkFormat::Image);
}

ClipboardChunkMessages buildClipboardTextChunkMessages(const QByteArray& utf8) {
    return buildChunkMessages(utf8, ClipboardChunkFormat::Text);
}

// Checks the shape alone: any hexadecimal digit may stand where a UUID keeps its version and
// variant.
bool isValidClipboardTransferId(const QString& transferId) {
    // Anchored at the very end: "$" alone would also accept a trailing line break.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(u"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(transferId).hasMatch();
}

}  // namespace lumaris::app
