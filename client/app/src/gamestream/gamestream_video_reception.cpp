/*
 * Takes encrypted video datagrams in and gives whole frames out. A datagram passes through
 * process, which checks and decrypts it, then store, which files it under its frame index, and
 * then assembleAndDeliver as soon as the frame has enough packets. Frames that are given up go
 * through countLost, which updates the loss counters and asks for a key frame. The byte total in
 * bufferedBytes_ follows the frames in frames_, so both must change together. The last delivered
 * and the newest seen index decide which later datagrams are still worth decrypting.
 */
#include "gamestream/gamestream_video_reception.hpp"

#include <algorithm>
#include <span>

#include "gamestream/gamestream_log.hpp"
#include "gamestream/gamestream_video_frame_delivery.hpp"

namespace lumaris::app {
namespace {

constexpr std::int64_t kDecryptWarningInterval = 64;

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A frame index equal to `reference` or older, in 32-bit wrap order.
bool isNotNewer(std::uint32_t frameIndex, std::uint32_t reference) {
    return !isNewerFrameIndex(frameIndex, reference);
}

// A single-block frame with parity that claims more shards than a repair takes: it could only be
// assembled from a block as large as the count it claims.
bool exceedsParityRepair(const VideoPacketHeader& header) {
    // In a single-block frame parityInfo is the number of data shards, so there is parity only
    // when it lies between 1 and packetCount - 1.
    return !header.isMultiBlock() && header.parityInfo > 0 && header.parityInfo < header.packetCount &&
           header.packetCount > kGameStreamMaxFecShards;
}

}  // namespace

std::uint32_t GameStreamVideoReception::BufferedFrame::receivedPackets() const {
    return multiBlock ? multiBlock->receivedShards() : std::uint32_t(packets.size());
}

bool GameStreamVideoReception::BufferedFrame::isComplete() const {
    if (multiBlock) return multiBlock->isComplete();
    // With parity, enough packets of either kind will do: of 10 packets with 8 data shards, the
    // first 8 to arrive complete the frame. Without parity, all 10 are needed.
    if (dataShards > 0) return packets.size() >= dataShards;
    return packets.size() >= packetCount;
}

void GameStreamVideoReception::setDecoder(std::optional<GsVideoCodec> codec, GsVideoFrameHandler handler) {
    codec_ = codec;
    handler_ = std::move(handler);
}

// Nothing is counted lost here and no key frame is requested. The two frame indexes must go as
// well, or admits would refuse a new session whose numbering starts lower.
void GameStreamVideoReception::reset() {
    frames_.clear();
    bufferedBytes_ = 0;
    newestFrame_.reset();
    lastDelivered_.reset();
}

bool GameStreamVideoReception::fromCommittedSource(const GameStreamDatagram& datagram) const {
    if (!committed_) return true;
    // By default isEqual also matches an IPv4 address with its IPv6-mapped form, which the strict
    // == of QHostAddress would not.
    return datagram.sourcePort == committed_->port && datagram.source.isEqual(committed_->host);
}

bool GameStreamVideoReception::admits(const VideoPacketHeader& header) const {
    if (header.packetCount < 1 || header.packetCount > kMaxPacketsPerFrame) return false;
    // For a multi-block frame only the quotient by kBlockStride is checked here; the full index is
    // judged later by addShard.
    const std::uint32_t position =
        header.isMultiBlock() ? header.packetIndex / VideoPacketHeader::kBlockStride : header.packetIndex;
    if (position >= header.packetCount) return false;
    // Packets that trail in after their frame was delivered, such as unneeded parity, stop here.
    // Otherwise they would open a new buffer entry that could only end as a lost frame.
    if (lastDelivered_ && isNotNewer(header.frameIndex, *lastDelivered_)) return false;
    // The order test comes first because the subtraction is unsigned: with newest 10, index 11
    // would give a huge distance. With newest 10, frame 8 is still accepted and frame 7 is not;
    // with newest 1, frame 4294967295 is 2 behind and accepted.
    if (newestFrame_ && isNewerFrameIndex(*newestFrame_, header.frameIndex) &&
        *newestFrame_ - header.frameIndex > kMaxFramesBehindNewest) {
        return false;
    }
    return true;
}

void GameStreamVideoReception::process(const GameStreamDatagram& datagram) {
    try {
        // The length check must precede the split below, since taking the first kSize bytes of a
        // shorter span is undefined.
        if (!fromCommittedSource(datagram) || std::size_t(datagram.bytes.size()) < kMinimumDatagramBytes) return;
        const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(datagram.bytes.constData()),
                                                 static_cast<std::size_t>(datagram.bytes.size()));
        const auto header = VideoPacketHeader::fromBytes(view);
        if (!header) return;
        GameStreamVideoStatistics& statistics = services_.statistics;
        // Counted before admits and decryption, so datagrams refused by either are included.
        if (++statistics.videoDatagrams == 1) {
            qCInfo(gameStreamSessionLog).noquote()
                << QStringLiteral("Received first GameStream video datagram (frame=%1, packet=%2/%3, bytes=%4)")
                       .arg(header->frameIndex)
                       .arg(header->packetIndex)
                       .arg(header->packetCount)
                       .arg(view.size());
        }
        if (!admits(*header)) return;
        auto plaintext = decryptor_ ? decryptor_->decryptVideoPacket(view.first(VideoPacketHeader::kSize),
                                                                     view.subspan(VideoPacketHeader::kSize),
                                                                     header->frameIndex, header->packetIndex)
                                    : std::nullopt;
        if (!plaintext) {
            const std::int64_t failures = ++statistics.decryptionFailures;
            // Warns on failure 1, 64, 128 and so on, so that a wrong key does not flood the log.
            if (!services_.inWorker && (failures == 1 || failures % kDecryptWarningInterval == 0)) {
                qCWarning(gameStreamSessionLog).noquote()
                    << QStringLiteral("Failed to decrypt GameStream video datagram %1:%2 (failures=%3)")
                           .arg(header->frameIndex)
                           .arg(header->packetIndex)
                           .arg(failures);
            }
            return;
        }
        // Moved only after decryption succeeded: a datagram that does not open must not advance
        // the window and make admits refuse good frames.
        if (!newestFrame_ || isNewerFrameIndex(header->frameIndex, *newestFrame_)) newestFrame_ = header->frameIndex;
        store(*header, std::move(*plaintext));
    } catch (const std::exception& error) {
        qCWarning(gameStreamSessionLog).noquote()
            << QStringLiteral("Error processing video packet: ") + QString::fromUtf8(error.what());
    }
}

void GameStreamVideoReception::store(const VideoPacketHeader& header, std::vector<std::uint8_t> plaintext) {
    const std::uint32_t frameIndex = header.frameIndex;
    auto found = find(frameIndex);
    if (found != frames_.end()) {
        const BufferedFrame& frame = found->second;
        // A datagram that contradicts what the frame's first one announced costs the whole frame,
        // and is itself dropped, because shards of differing layouts cannot be joined.
        const bool agrees = frame.packetCount == header.packetCount && frame.isKeyframe == header.isKeyframe() &&
                            frame.timestamp == header.timestamp &&
                            frame.multiBlock.has_value() == header.isMultiBlock() &&
                            (header.isMultiBlock() || frame.dataShards == header.parityInfo);
        if (!agrees) return discardFrame(frameIndex);
    } else {
        // Refused before room is made, so it pushes out no waiting frame. The temporary frame
        // holds no packets, so its full packet count is added to the losses.
        if (exceedsParityRepair(header)) {
            return countLost(frameIndex, {.packetCount = header.packetCount, .isKeyframe = header.isKeyframe()});
        }
        // Expiry runs before the size limit, so that frames already out of time leave first and a
        // live one is not pushed out needlessly.
        if (!services_.inWorker) expireFrames();
        while (frames_.size() >= kMaxBufferedFrames) discardFrame(oldestFrame());
        create(header);
        // Looked up again because create appends to a vector, which may move its elements.
        found = find(frameIndex);
    }
    // A repeated packet must leave before the byte limit below, where it could push out other
    // frames, and before the totals, where it would count twice.
    if (!header.isMultiBlock() && found->second.packets.contains(header.packetIndex)) return;

    // Such a payload can never fit; without this check the loop below would empty the whole buffer
    // for it.
    if (plaintext.size() > kMaxBufferedBytes) return discardFrame(frameIndex);
    while (bufferedBytes_ + plaintext.size() > kMaxBufferedBytes && !frames_.empty()) {
        discardFrame(oldestFrame());
    }
    // Making room may have discarded this very frame, and erasing invalidates iterators in any
    // case. If the frame is gone, its datagram goes with it.
    found = find(frameIndex);
    if (found == frames_.end()) return;

    BufferedFrame& frame = found->second;
    // Read now, because the payload may be moved away before the totals are updated.
    const std::size_t length = plaintext.size();
    if (frame.multiBlock) {
        switch (frame.multiBlock->addShard(header.parityInfo, header.packetIndex, plaintext)) {
            case GameStreamMultiBlockAdd::invalid:
                return discardFrame(frameIndex);
            case GameStreamMultiBlockAdd::duplicate:
                return;
            case GameStreamMultiBlockAdd::stored:
                break;
        }
    } else {
        frame.packets.emplace(header.packetIndex, std::move(plaintext));
    }
    // Both totals grow by the same amount, and takeFrame later subtracts the frame's share. A path
    // that stores no packet must return before this point.
    frame.totalBytes += length;
    bufferedBytes_ += length;
    ++services_.counters.packetsReceived;
    // Completion removes the frame from the buffer, so the reference `frame` must not be used
    // after this call.
    if (frame.isComplete()) assembleAndDeliver(frameIndex);
}

GameStreamVideoReception::Frames::iterator GameStreamVideoReception::find(std::uint32_t frameIndex) {
    return std::ranges::find(frames_, frameIndex, &Frames::value_type::first);
}

// The creation time is that of the first datagram and is not renewed by later ones, so a slow
// trickle does not extend a frame's life. The returned reference holds only until frames_ changes.
GameStreamVideoReception::BufferedFrame& GameStreamVideoReception::create(const VideoPacketHeader& header) {
    BufferedFrame frame{
        .packetCount = header.packetCount,
        .isKeyframe = header.isKeyframe(),
        .timestamp = header.timestamp,
        .dataShards = !header.isMultiBlock() && header.parityInfo < header.packetCount ? header.parityInfo : 0u,
        .createdAt = services_.clock.steadyNow(),
    };
    if (header.isMultiBlock()) frame.multiBlock.emplace(header.packetCount);
    return frames_.emplace_back(header.frameIndex, std::move(frame)).second;
}

// The buffer must not be empty: both branches read an element without checking.
std::uint32_t GameStreamVideoReception::oldestFrame() const {
    if (services_.inWorker) {
        // The lowest frame index in wrap order; of the keys in insertion order, the first wins.
        std::uint32_t oldest = frames_.front().first;
        for (const auto& entry : frames_) {
            if (isNewerFrameIndex(oldest, entry.first)) oldest = entry.first;
        }
        return oldest;
    }
    // The earliest first datagram; of equal times, the frame inserted later.
    auto oldest = frames_.begin();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (it->second.createdAt <= oldest->second.createdAt) oldest = it;
    }
    return oldest->first;
}

std::optional<GameStreamVideoReception::BufferedFrame> GameStreamVideoReception::takeFrame(std::uint32_t frameIndex) {
    const auto found = find(frameIndex);
    if (found == frames_.end()) return std::nullopt;
    BufferedFrame frame = std::move(found->second);
    frames_.erase(found);
    // The minimum keeps the unsigned total from wrapping below zero.
    bufferedBytes_ -= std::min(bufferedBytes_, frame.totalBytes);
    return frame;
}

void GameStreamVideoReception::discardFrame(std::uint32_t frameIndex) {
    if (const auto taken = takeFrame(frameIndex)) countLost(frameIndex, *taken);
}

void GameStreamVideoReception::countLost(std::uint32_t frameIndex, const BufferedFrame& frame) {
    const std::uint32_t received = frame.receivedPackets();
    // Computed in 64-bit signed numbers and held at zero: 7 of 10 packets received adds 3, while a
    // surplus adds nothing.
    services_.counters.packetsLost += std::max<std::int64_t>(0, std::int64_t(frame.packetCount) - received);
    ++services_.statistics.framesDiscarded;
    ++services_.window.incompleteFrames;
    if (services_.requestKeyframe) {
        services_.requestKeyframe(QStringLiteral("incomplete UDP frame %1 (%2/%3 packets, keyframe=%4)")
                                      .arg(frameIndex)
                                      .arg(received)
                                      .arg(frame.packetCount)
                                      .arg(boolText(frame.isKeyframe)));
    }
}

void GameStreamVideoReception::expireFrames() {
    const auto now = services_.clock.steadyNow();
    // Indexes are collected first because discardFrame erases from frames_, which would break the
    // loop over it.
    std::vector<std::uint32_t> expired;
    for (const auto& [frameIndex, frame] : frames_) {
        const auto lifetime = frame.isKeyframe ? kKeyframeLifetime : kFrameLifetime;
        if (now - frame.createdAt > lifetime || (lastDelivered_ && isNotNewer(frameIndex, *lastDelivered_))) {
            expired.push_back(frameIndex);
        }
    }
    for (const std::uint32_t frameIndex : expired) discardFrame(frameIndex);
}

bool GameStreamVideoReception::assemble(const BufferedFrame& frame, QByteArray& output) {
    const auto onRepair = [this] { ++services_.window.parityRepairs; };
    if (frame.multiBlock) return frame.multiBlock->assemble(output, reconstruct_, onRepair);
    if (frame.dataShards > 0) {
        // The third argument is the parity count: 10 packets with 8 data shards leave 2.
        return assembleFecBlock(frame.packets, frame.dataShards, frame.packetCount - frame.dataShards, reconstruct_,
                                onRepair, output);
    }
    output.reserve(qsizetype(frame.totalBytes));
    // Joined by packet index, not by arrival. A gap returns false with the output partly filled,
    // and the caller then discards it.
    for (std::uint32_t packet = 0; packet < frame.packetCount; ++packet) {
        const auto found = frame.packets.find(packet);
        if (found == frame.packets.end()) return false;
        output.append(reinterpret_cast<const char*>(found->second.data()), qsizetype(found->second.size()));
    }
    return true;
}

void GameStreamVideoReception::assembleAndDeliver(std::uint32_t frameIndex) {
    const auto found = find(frameIndex);
    if (found == frames_.end() || !found->second.isComplete()) return;
    QByteArray bytes;
    if (!assemble(found->second, bytes)) return discardFrame(frameIndex);
    // The frame leaves the buffer and becomes the last delivered before expireFrames runs, which
    // relies on that index: delivering frame 12 discards a waiting 11 as lost and keeps 13 unless
    // it has timed out.
    const BufferedFrame frame = *takeFrame(frameIndex);
    ++services_.window.receivedFrames;
    lastDelivered_ = frameIndex;
    expireFrames();
    deliver(frame, frameIndex, std::move(bytes));
}

void GameStreamVideoReception::deliver(const BufferedFrame& frame, std::uint32_t frameIndex, QByteArray bytes) {
    GameStreamVideoHandoffFrame assembled{.bytes = std::move(bytes),
                                          .frameIndex = frameIndex,
                                          .timestamp = frame.timestamp,
                                          .isKeyframe = frame.isKeyframe,
                                          .packetCount = frame.packetCount};
    if (services_.assembled) return services_.assembled(std::move(assembled));
    // Reported only when a codec and a handler are set, since a key frame that nobody decodes does
    // not make a pending request needless.
    if (frame.isKeyframe && codec_ && handler_ && services_.keyframeArrived) services_.keyframeArrived();
    deliverGameStreamVideoFrame(codec_, handler_, services_.statistics, std::move(assembled), false);
}

}  // namespace lumaris::app
