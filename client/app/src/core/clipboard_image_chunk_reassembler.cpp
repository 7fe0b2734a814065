/*
 * Rebuilds clipboard contents, images or text, from Base64 chunks carried in JSON messages. Each
 * message has to pass the checks of its envelope, metadata, limits and encoding before its bytes
 * reach a stored transfer. The bytes then go into the slot for their index, and once the last slot
 * fills, the parts are handed out and the transfer is forgotten. The reassembler's methods share
 * one list of unfinished transfers; adding to it or erasing from it can invalidate iterators and
 * references, so lookups and changes have to keep their order.
 */
#include "core/clipboard_image_chunk_reassembler.hpp"

#include <algorithm>

#include "core/clipboard_image_chunk.hpp"
#include "core/json_number.hpp"

namespace lumaris::app {
namespace {

using Rejection = ClipboardImageChunkRejection;

// The fields of one message with their types checked but not their ranges: withinLimits has to
// accept them before chunkCount sizes a vector or chunkIndex selects a slot.
struct ChunkMetadata {
    QString transferId;
    qsizetype chunkIndex;
    qsizetype chunkCount;
    qsizetype totalBytes;
    QString data;
};

// Name and mime have to match for the same format in one pass of the loop. A missing key reads as
// an undefined value, which equals no string, so it ends in nullopt too.
std::optional<ClipboardChunkFormat> chunkEnvelope(const QJsonObject& message) {
    if (message.value(u"type") != QJsonValue(QStringLiteral("clipboard"))) return std::nullopt;
    for (const ClipboardChunkFormat format : {ClipboardChunkFormat::Image, ClipboardChunkFormat::Text}) {
        if (message.value(u"format") == QJsonValue(clipboardChunkFormatName(format)) &&
            message.value(u"mime") == QJsonValue(clipboardChunkMimeType(format))) {
            return format;
        }
    }
    return std::nullopt;
}

std::optional<ChunkMetadata> readMetadata(const QJsonObject& message) {
    const QJsonValue transferId = message.value(u"transfer_id");
    const QJsonValue data = message.value(u"data");
    const auto chunkIndex = wholeJsonNumber(message.value(u"chunk_index"));
    const auto chunkCount = wholeJsonNumber(message.value(u"chunk_count"));
    const auto totalBytes = wholeJsonNumber(message.value(u"total_bytes"));
    if (!transferId.isString() || !isValidClipboardTransferId(transferId.toString()) || !chunkIndex || !chunkCount ||
        !totalBytes || !data.isString()) {
        return std::nullopt;
    }
    return ChunkMetadata{transferId.toString(), *chunkIndex, *chunkCount, *totalBytes, data.toString()};
}

// The count is bounded before it is multiplied, so a huge count from the message never reaches the
// product. As no chunk may be empty or exceed the raw size, a transfer of 3 chunks has to declare
// between 3 and 3 * kClipboardChunkRawBytes bytes.
bool withinLimits(const ChunkMetadata& chunk) {
    return chunk.chunkCount >= 1 && chunk.chunkCount <= kClipboardChunkMaximumCount && chunk.chunkIndex >= 0 &&
           chunk.chunkIndex < chunk.chunkCount && chunk.totalBytes >= 1 &&
           chunk.totalBytes <= kClipboardPngMaximumBytes && chunk.chunkCount <= chunk.totalBytes &&
           chunk.totalBytes <= chunk.chunkCount * kClipboardChunkRawBytes;
}

// Standard Base64 with its padding; anything else is not the format the writer produces.
std::optional<QByteArray> decodeBase64(const QString& text) {
    // Padded Base64 comes in groups of four characters: QUI stops here, QUI= goes on to the
    // decoder.
    if (text.size() % 4 != 0) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(text.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return std::move(decoded.decoded);
}

}  // namespace

QString message(ClipboardImageChunkRejection rejection) {
    switch (rejection) {
        case Rejection::UnsupportedEnvelope:
            return QStringLiteral("Unsupported clipboard chunk envelope");
        case Rejection::MalformedMetadata:
            return QStringLiteral("Malformed clipboard chunk metadata");
        case Rejection::MetadataExceedsLimits:
            return QStringLiteral("Clipboard chunk metadata exceeds limits");
        case Rejection::BodyExceedsLimits:
            return QStringLiteral("Clipboard chunk body exceeds limits");
        case Rejection::InvalidBase64:
            return QStringLiteral("Clipboard chunk is not valid base64");
        case Rejection::DecodedChunkExceedsLimits:
            return QStringLiteral("Decoded clipboard chunk exceeds limits");
        case Rejection::MetadataChanged:
            return QStringLiteral("Clipboard chunk metadata changed mid-transfer");
        case Rejection::ConflictingDuplicate:
            return QStringLiteral("Conflicting duplicate clipboard chunk");
        case Rejection::ChunksExceedDeclaredSize:
            return QStringLiteral("Clipboard chunks exceed declared size");
        case Rejection::SizeMismatch:
            return QStringLiteral("Clipboard image size does not match metadata");
        case Rejection::MissingChunk:
            return QStringLiteral("Clipboard image is missing a chunk");
    }
    return {};
}

ClipboardImageChunkResult ClipboardImageChunkReassembler::add(const QJsonObject& message) {
    const auto now = clock_.steadyNow();
    // Expiry runs first, so a late chunk cannot join a transfer that has idled too long; it starts
    // a new one, without the chunks received before.
    discardExpired(now);

    const std::optional<ClipboardChunkFormat> format = chunkEnvelope(message);
    if (!format) return reject(message, Rejection::UnsupportedEnvelope);
    const std::optional<ChunkMetadata> chunk = readMetadata(message);
    if (!chunk) return reject(message, Rejection::MalformedMetadata);
    if (!withinLimits(*chunk)) return reject(message, Rejection::MetadataExceedsLimits);
    // Sizes are checked before anything is decoded.
    if (chunk->data.isEmpty() || chunk->data.size() > kClipboardChunkBase64Characters) {
        return reject(message, Rejection::BodyExceedsLimits);
    }
    const std::optional<QByteArray> bytes = decodeBase64(chunk->data);
    if (!bytes) return reject(message, Rejection::InvalidBase64);
    // The length of the text does not settle the decoded size: QUI= and QUJD both have four
    // characters but give two and three bytes.
    if (bytes->isEmpty() || bytes->size() > kClipboardChunkRawBytes) {
        return reject(message, Rejection::DecodedChunkExceedsLimits);
    }

    const auto found = find(chunk->transferId);
    // The first chunk fixes format, count and size for the transfer. Later chunks have to repeat
    // them, since the slots were allocated for that count.
    if (found != partialImages_.end() &&
        (found->second.format != *format || found->second.chunkCount != chunk->chunkCount ||
         found->second.totalBytes != chunk->totalBytes)) {
        return reject(message, Rejection::MetadataChanged);
    }
    // Starting an assembly may evict another one and grow the vector, so the iterator in found
    // must not be used after this. The reference holds until reject or erase changes the list.
    Assembly& assembly = found != partialImages_.end()
                             ? found->second
                             : startAssembly(chunk->transferId, *format, chunk->chunkCount, chunk->totalBytes, now);

    // In range because withinLimits keeps the index below the message's count, which equals the
    // number of slots.
    std::optional<QByteArray>& slot = assembly.chunks[static_cast<std::size_t>(chunk->chunkIndex)];
    // An identical repeat keeps the transfer alive but is not counted again; different bytes for
    // the same index end the transfer.
    if (slot) {
        if (*slot != *bytes) return reject(message, Rejection::ConflictingDuplicate);
        assembly.lastUpdate = now;
        return {};
    }
    // Checked before storing: with 10 bytes declared and 8 received, a chunk of 3 would make 11
    // and is rejected.
    if (assembly.bytesReceived + bytes->size() > assembly.totalBytes) {
        return reject(message, Rejection::ChunksExceedDeclaredSize);
    }
    slot = *bytes;
    assembly.bytesReceived += bytes->size();
    ++assembly.chunksReceived;
    assembly.lastUpdate = now;
    if (assembly.chunksReceived < assembly.chunkCount) return {};
    // Too many bytes were caught above, so only a shortfall gets here, such as two chunks of 4
    // bytes for a declared 10.
    if (assembly.bytesReceived != assembly.totalBytes) return reject(message, Rejection::SizeMismatch);

    std::vector<QByteArray> parts;
    parts.reserve(assembly.chunks.size());
    for (std::optional<QByteArray>& part : assembly.chunks) {
        // Each slot is counted once when filled, so a full count already implies that none is
        // empty; this guards the dereference below.
        if (!part) return reject(message, Rejection::MissingChunk);
        parts.push_back(std::move(*part));
    }
    // Looked up again because found is the end iterator, or invalidated, when this same call
    // started the assembly, as with a transfer of a single chunk.
    partialImages_.erase(find(chunk->transferId));
    return {.status = ClipboardImageChunkStatus::Complete,
            .parts = std::move(parts),
            .format = *format,
            .rejection = std::nullopt};
}

QByteArray ClipboardImageChunkResult::bytes() const {
    // Summing the sizes first lets the join reserve its memory once instead of growing with each
    // part. Without parts the result is empty.
    qsizetype size = 0;
    for (const QByteArray& part : parts) size += part.size();
    QByteArray whole;
    whole.reserve(size);
    for (const QByteArray& part : parts) whole.append(part);
    return whole;
}

void ClipboardImageChunkReassembler::discardExpired(std::optional<std::chrono::steady_clock::time_point> now) {
    const auto at = now.value_or(clock_.steadyNow());
    // The comparison is strict: a transfer idle for exactly kIdleLifetime stays.
    std::erase_if(partialImages_,
                  [at](const PartialImage& partial) { return at - partial.second.lastUpdate > kIdleLifetime; });
}

ClipboardImageChunkResult ClipboardImageChunkReassembler::reject(const QJsonObject& message,
                                                                 ClipboardImageChunkRejection rejection) {
    // Reads the id from the raw message because a rejection can come before the metadata was
    // parsed. Without a string id, or with an unknown one, no transfer is dropped.
    const QJsonValue transferId = message.value(u"transfer_id");
    if (transferId.isString()) {
        const auto found = find(transferId.toString());
        if (found != partialImages_.end()) partialImages_.erase(found);
    }
    return {.status = ClipboardImageChunkStatus::Rejected, .parts = {}, .rejection = rejection};
}

std::vector<ClipboardImageChunkReassembler::PartialImage>::iterator ClipboardImageChunkReassembler::find(
    const QString& transferId) {
    return std::ranges::find(partialImages_, transferId, &PartialImage::first);
}

ClipboardImageChunkReassembler::Assembly& ClipboardImageChunkReassembler::startAssembly(
    const QString& transferId, ClipboardChunkFormat format, qsizetype chunkCount, qsizetype totalBytes,
    std::chrono::steady_clock::time_point now) {
    if (partialImages_.size() >= kMaximumPartialImages) {
        // The oldest update goes; on equal times the one inserted first.
        partialImages_.erase(std::ranges::min_element(
            partialImages_, {}, [](const PartialImage& partial) { return partial.second.lastUpdate; }));
    }
    // One empty slot per expected chunk; an unset optional means not yet received.
    Assembly assembly{.format = format,
                      .chunkCount = chunkCount,
                      .totalBytes = totalBytes,
                      .chunks = std::vector<std::optional<QByteArray>>(static_cast<std::size_t>(chunkCount)),
                      .lastUpdate = now,
                      .bytesReceived = 0,
                      .chunksReceived = 0};
    partialImages_.emplace_back(transferId, std::move(assembly));
    return partialImages_.back().second;
}

}  // namespace lumaris::app
