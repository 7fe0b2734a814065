#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <vector>

namespace lumaris::app {

// A PNG on the clipboard travels as a series of JSON text messages on the clipboard data channel,
// each with a slice of the image in standard Base64, so that no message grows beyond
// kClipboardChunkFrameLimit bytes. Writer and reassembler share these limits.
inline constexpr qsizetype kClipboardPngMaximumBytes = 6'290'688;  // 6 MiB less 768 bytes
inline constexpr qsizetype kClipboardChunkRawBytes = 43'008;       // every chunk but the last is full
inline constexpr qsizetype kClipboardChunkBase64Characters = 57'344;
inline constexpr qsizetype kClipboardChunkMaximumCount = 147;
inline constexpr qsizetype kClipboardChunkFrameLimit = 61'440;  // UTF-8 bytes of one message

// One message. Its JSON text holds, in this order: "type" "clipboard", "format" "image_chunk",
// "mime" "image/png", "transfer_id", "chunk_index", "chunk_count", "total_bytes", "data".
struct ClipboardImageChunkMessage {
    QString transferId;  // a random version-4 UUID, lower case, the same in every chunk of an image
    qsizetype chunkIndex = 0;
    qsizetype chunkCount = 0;
    qsizetype totalBytes = 0;
    QByteArray data;  // Base64 of the chunk's bytes

    // The text to send as one data-channel message.
    QByteArray toJson() const;
};

struct ClipboardImageChunkBuildError {
    enum class Kind { PngSize, TransferId, ChunkCount, FrameSize };

    Kind kind;
    qsizetype value = 0;  // the PNG size, the chunk count or the frame size

    // The argument at fault ("png.length", "transferId", "chunkCount"); empty for the frame size.
    QString argumentName() const;
    QString message() const;
};

// One message per chunk in index order, all with one new transfer id. Nothing is sent when it
// fails; the caller logs the error.
std::expected<std::vector<ClipboardImageChunkMessage>, ClipboardImageChunkBuildError> buildClipboardImageChunkMessages(
    const QByteArray& png);

// 8-4-4-4-12 hexadecimal digits with hyphens, in either letter case.
bool isValidClipboardTransferId(const QString& transferId);

}  // namespace lumaris::app
