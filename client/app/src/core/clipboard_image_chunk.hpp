#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <vector>

namespace lumaris::app {

// A PNG on the clipboard travels as a series of JSON text messages on the clipboard data channel,
// each with a slice of the image in standard Base64, so that no message grows beyond
// kClipboardChunkFrameLimit bytes. A text too long for one message travels the same way as its
// UTF-8, in "text_chunk" messages, which peers that do not know them ignore. Writer and
// reassembler share these limits.
inline constexpr qsizetype kClipboardPngMaximumBytes = 6'290'688;                   // 6 MiB less 768 bytes
inline constexpr qsizetype kClipboardTextMaximumBytes = kClipboardPngMaximumBytes;  // of UTF-8
inline constexpr qsizetype kClipboardChunkRawBytes = 43'008;                        // every chunk but the last is full
inline constexpr qsizetype kClipboardChunkBase64Characters = 57'344;
inline constexpr qsizetype kClipboardChunkMaximumCount = 147;
inline constexpr qsizetype kClipboardChunkFrameLimit = 61'440;  // UTF-8 bytes of one message

// What a series of chunks carries: "image_chunk" with "image/png", or "text_chunk" with
// "text/plain;charset=utf-8".
enum class ClipboardChunkFormat { Image, Text };

QString clipboardChunkFormatName(ClipboardChunkFormat format);
QString clipboardChunkMimeType(ClipboardChunkFormat format);

// One message. Its JSON text holds, in this order: "type" "clipboard", "format", "mime",
// "transfer_id", "chunk_index", "chunk_count", "total_bytes", "data".
struct ClipboardChunkMessage {
    ClipboardChunkFormat format = ClipboardChunkFormat::Image;
    QString transferId;  // a random version-4 UUID, lower case, the same in every chunk of one content
    qsizetype chunkIndex = 0;
    qsizetype chunkCount = 0;
    qsizetype totalBytes = 0;
    QByteArray data;  // Base64 of the chunk's bytes

    // The text to send as one data-channel message.
    QByteArray toJson() const;
};

struct ClipboardChunkBuildError {
    enum class Kind { PngSize, TextSize, TransferId, ChunkCount, FrameSize };

    Kind kind;
    qsizetype value = 0;  // the content's size, the chunk count or the frame size

    // The argument at fault ("png.length", "text.length", "transferId", "chunkCount"); empty for
    // the frame size.
    QString argumentName() const;
    QString message() const;
};

// How many chunks carry `bytes` bytes.
constexpr qsizetype clipboardChunkCount(qsizetype bytes) {
    return (bytes + kClipboardChunkRawBytes - 1) / kClipboardChunkRawBytes;
}

using ClipboardChunkMessages = std::expected<std::vector<ClipboardChunkMessage>, ClipboardChunkBuildError>;

// One message per chunk in index order, all with one new transfer id. Nothing is sent when it
// fails; the caller logs the error.
ClipboardChunkMessages buildClipboardImageChunkMessages(const QByteArray& png);
// The same for the UTF-8 of a text.
ClipboardChunkMessages buildClipboardTextChunkMessages(const QByteArray& utf8);

// 8-4-4-4-12 hexadecimal digits with hyphens, in either letter case.
bool isValidClipboardTransferId(const QString& transferId);

}  // namespace lumaris::app
