/*
 * Packs upload chunks into binary frames and splits download frames back into transfer id, index
 * and payload; the two directions use opposite byte orders for the index, so the parser does not
 * read back what the packer writes.
 */
#include "session/file_chunk_frame.hpp"

#include <algorithm>

namespace lumaris::app {

std::vector<std::byte> uploadChunkFrame(const QString& transferId, std::uint32_t index,
                                        std::span<const std::byte> payload) {
    std::vector<std::byte> frame(kChunkFrameHeaderSize + payload.size());
    const QByteArray id = transferId.toUtf8();
    std::copy_n(reinterpret_cast<const std::byte*>(id.constData()), std::min<std::size_t>(id.size(), 36),
                frame.begin());
    // Index 5 becomes 0x80000005 and leaves as the bytes 05 00 00 80.
    const std::uint32_t marked = (index & 0x7fff'ffffu) | 0x8000'0000u;
    for (int i = 0; i < 4; ++i) frame[36 + i] = static_cast<std::byte>(marked >> (8 * i));
    std::copy(payload.begin(), payload.end(), frame.begin() + kChunkFrameHeaderSize);
    return frame;
}

std::optional<DownloadChunk> parseDownloadChunk(std::span<const std::byte> frame) {
    if (frame.size() < kChunkFrameHeaderSize) return std::nullopt;
    std::uint32_t index = 0;
    for (std::size_t i = 36; i < 40; ++i) index = (index << 8) | std::to_integer<std::uint32_t>(frame[i]);
    // The payload is a view into `frame`, not a copy, so the chunk must not outlive those bytes.
    return DownloadChunk{QString::fromLatin1(reinterpret_cast<const char*>(frame.data()), 36), index,
                         frame.subspan(kChunkFrameHeaderSize)};
}

}  // namespace lumaris::app
