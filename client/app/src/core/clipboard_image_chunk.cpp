#include "core/clipboard_image_chunk.hpp"

#include <QRegularExpression>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace lumaris::app {

QByteArray ClipboardImageChunkMessage::toJson() const {
    const nlohmann::ordered_json message{
        {"type", "clipboard"},       {"format", "image_chunk"},
        {"mime", "image/png"},       {"transfer_id", transferId.toStdString()},
        {"chunk_index", chunkIndex}, {"chunk_count", chunkCount},
        {"total_bytes", totalBytes}, {"data", data.toStdString()},
    };
    return QByteArray::fromStdString(message.dump());
}

QString ClipboardImageChunkBuildError::argumentName() const {
    switch (kind) {
        case Kind::PngSize:
            return QStringLiteral("png.length");
        case Kind::TransferId:
            return QStringLiteral("transferId");
        case Kind::ChunkCount:
            return QStringLiteral("chunkCount");
        case Kind::FrameSize:
            break;
    }
    return {};
}

QString ClipboardImageChunkBuildError::message() const {
    switch (kind) {
        case Kind::PngSize:
            return QStringLiteral("Clipboard PNG must be 1..6290688 bytes");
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

std::expected<std::vector<ClipboardImageChunkMessage>, ClipboardImageChunkBuildError> buildClipboardImageChunkMessages(
    const QByteArray& png) {
    using Kind = ClipboardImageChunkBuildError::Kind;
    const qsizetype size = png.size();
    if (size == 0 || size > kClipboardPngMaximumBytes)
        return std::unexpected(ClipboardImageChunkBuildError{Kind::PngSize, size});

    const QString transferId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!isValidClipboardTransferId(transferId))
        return std::unexpected(ClipboardImageChunkBuildError{Kind::TransferId});

    const qsizetype chunkCount = (size + kClipboardChunkRawBytes - 1) / kClipboardChunkRawBytes;
    if (chunkCount > kClipboardChunkMaximumCount) {
        return std::unexpected(ClipboardImageChunkBuildError{Kind::ChunkCount, chunkCount});
    }

    std::vector<ClipboardImageChunkMessage> messages;
    messages.reserve(static_cast<std::size_t>(chunkCount));
    for (qsizetype index = 0; index < chunkCount; ++index) {
        const qsizetype start = index * kClipboardChunkRawBytes;
        ClipboardImageChunkMessage message{
            .transferId = transferId,
            .chunkIndex = index,
            .chunkCount = chunkCount,
            .totalBytes = size,
            .data = png.sliced(start, std::min(kClipboardChunkRawBytes, size - start)).toBase64(),
        };
        const qsizetype frameSize = message.toJson().size();
        if (frameSize > kClipboardChunkFrameLimit) {
            return std::unexpected(ClipboardImageChunkBuildError{Kind::FrameSize, frameSize});
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

bool isValidClipboardTransferId(const QString& transferId) {
    // Anchored at the very end: "$" alone would also accept a trailing line break.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(u"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(transferId).hasMatch();
}

}  // namespace lumaris::app
