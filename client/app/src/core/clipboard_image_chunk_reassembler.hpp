#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/clipboard_image_chunk.hpp"
#include "core/clock.hpp"

namespace lumaris::app {

enum class ClipboardImageChunkStatus { Pending, Complete, Rejected };

// In the order the checks run.
enum class ClipboardImageChunkRejection {
    UnsupportedEnvelope,
    MalformedMetadata,
    MetadataExceedsLimits,
    BodyExceedsLimits,
    InvalidBase64,
    DecodedChunkExceedsLimits,
    MetadataChanged,
    ConflictingDuplicate,
    ChunksExceedDeclaredSize,
    SizeMismatch,
    MissingChunk,
};

// "Unsupported clipboard chunk envelope" and its siblings.
QString message(ClipboardImageChunkRejection rejection);

struct ClipboardImageChunkResult {
    ClipboardImageChunkStatus status = ClipboardImageChunkStatus::Pending;
    // With Complete only: the chunks' bytes in order. Joined by `bytes`, which a caller may leave
    // to another thread: a whole content can be large enough that joining it holds the loop.
    std::vector<QByteArray> parts;
    ClipboardChunkFormat format = ClipboardChunkFormat::Image;
    std::optional<ClipboardImageChunkRejection> rejection;  // with Rejected only

    // The whole PNG, or the UTF-8 of the whole text.
    QByteArray bytes() const;
};

// Rebuilds PNGs (and long texts) from chunk messages that may arrive in any order, repeated, or
// not at all. Memory is bounded: at most kMaximumPartialImages contents in progress, each dropped
// after kIdleLifetime without an accepted chunk. A defective chunk ends its whole transfer and
// leaves the others alone. One per clipboard endpoint, on the UI loop.
class ClipboardImageChunkReassembler {
public:
    static constexpr std::chrono::milliseconds kIdleLifetime = std::chrono::seconds(30);
    static constexpr std::size_t kMaximumPartialImages = 4;

    explicit ClipboardImageChunkReassembler(Clock& clock) : clock_(clock) {}

    // One decoded JSON object received on the clipboard channel. Never fails on bad input: every
    // defect is a rejection.
    ClipboardImageChunkResult add(const QJsonObject& message);

    // Drops every partial image idle for longer than kIdleLifetime before `now` (default: the
    // clock's time).
    void discardExpired(std::optional<std::chrono::steady_clock::time_point> now = std::nullopt);

    void clear() { partialImages_.clear(); }
    std::size_t partialImageCount() const { return partialImages_.size(); }

private:
    struct Assembly {
        ClipboardChunkFormat format = ClipboardChunkFormat::Image;
        qsizetype chunkCount = 0;
        qsizetype totalBytes = 0;
        std::vector<std::optional<QByteArray>> chunks;
        std::chrono::steady_clock::time_point lastUpdate;
        qsizetype bytesReceived = 0;
        qsizetype chunksReceived = 0;
    };
    using PartialImage = std::pair<QString, Assembly>;

    ClipboardImageChunkResult reject(const QJsonObject& message, ClipboardImageChunkRejection rejection);
    std::vector<PartialImage>::iterator find(const QString& transferId);
    Assembly& startAssembly(const QString& transferId, ClipboardChunkFormat format, qsizetype chunkCount,
                            qsizetype totalBytes, std::chrono::steady_clock::time_point now);

    Clock& clock_;
    // In insertion order.
    std::vector<PartialImage> partialImages_;
};

}  // namespace lumaris::app
