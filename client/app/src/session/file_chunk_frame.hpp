#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// A file chunk frame, a binary message of the file channel:
//   bytes 0-35: transfer id, 36 ASCII characters (zero bytes pad a shorter id)
//   bytes 36-39: chunk index; big-endian from 0 from the host (downloads), little-endian from
//                the viewer (uploads) with its low 31 bits the index and bit 31 set
//   bytes 40-: payload, at most 61,440 bytes
namespace lumaris::app {

inline constexpr std::size_t kChunkFrameHeaderSize = 40;
inline constexpr std::size_t kChunkPayloadLimit = 61'440;

std::vector<std::byte> uploadChunkFrame(const QString& transferId, std::uint32_t index,
                                        std::span<const std::byte> payload);

struct DownloadChunk {
    QString transferId;
    std::uint32_t index = 0;
    std::span<const std::byte> payload;
};

// Nothing for a frame shorter than its header.
std::optional<DownloadChunk> parseDownloadChunk(std::span<const std::byte> frame);

}  // namespace lumaris::app
