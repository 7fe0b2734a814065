#include <new>

#include "macos_gamestream_audio_plugin.hpp"

// The plugin's work on its audio queue: decoding, the bound on scheduled packets, scheduling and
// the accounting of completions.
namespace lumaris::program {
namespace {

constexpr char kFlushFailed[] = "AVAudioPlayerNode could not reset its bounded queue";
constexpr char kPlayFailed[] = "AVAudioPlayerNode could not resume";
constexpr char kScheduleFailed[] = "AVAudioPlayerNode rejected a decoded buffer";

}  // namespace

std::expected<engine::Value, GameStreamAudioError> MacOSGameStreamAudioPlugin::decodeAndSchedule(
    const std::vector<std::uint8_t>& packet, std::int64_t generation) {
    std::shared_ptr<platform::OpusPacketDecoder> decoder;
    std::shared_ptr<platform::AudioPlayer> player;
    std::uint32_t frameSamples = 0;
    std::int64_t maxQueuedPackets = 0;
    {
        const std::scoped_lock lock(lifecycleLock_);
        if (!currentLocked(generation) || !decoder_ || !player_) return std::unexpected(audio_errors::disposed());
        decoder = decoder_;
        player = player_;
        frameSamples = frameSamples_;
        maxQueuedPackets = maxQueuedPackets_;
    }

    std::expected<platform::PcmBuffer, std::string> pcm;
    try {
        pcm = decoder->decode(packet, frameSamples);
    } catch (const std::bad_alloc&) {
        return std::unexpected(audio_errors::bufferFailure());
    }
    if (!pcm) return std::unexpected(audio_errors::decodeFailed(pcm.error()));
    if (pcm->frame_count == 0) return std::unexpected(audio_errors::decodeFailed({}));

    const auto queued = queuedPackets_.load();
    const bool dropOlder = queued >= maxQueuedPackets;
    if (dropOlder) {
        if (auto flushed = flush(*player); !flushed) return std::unexpected(flushed.error());
    }
    if (!player->engine_running()) {
        if (auto started = player->start_engine(); !started) {
            return std::unexpected(audio_errors::outputFailed(started.error(), kPlayFailed));
        }
    }
    if (!player->playing()) {
        if (auto resumed = player->play(); !resumed) {
            return std::unexpected(audio_errors::outputFailed(resumed.error(), kPlayFailed));
        }
    }
    const auto epoch = playbackEpoch_.load();
    // The completion runs on the sound server's loop thread, which must never hold the last
    // reference to this plugin: its player would then be destroyed on that thread, which cannot
    // take the loop's lock.
    const std::weak_ptr<platform::SerialQueue> audioQueue = audioQueue_;
    auto scheduled = player->schedule(std::move(*pcm), [weak = weak_from_this(), audioQueue, generation, epoch] {
        if (const auto queue = audioQueue.lock()) {
            queue->async([weak, generation, epoch] {
                if (const auto plugin = weak.lock()) plugin->completed(generation, epoch);
            });
        }
    });
    if (!scheduled) return std::unexpected(audio_errors::outputFailed(scheduled.error(), kScheduleFailed));
    const auto nowQueued = ++queuedPackets_;
    return engine::ValueMap{
        {"droppedOlderPacket", dropOlder},
        {"overflowPackets", overflowPackets_.load()},
        {"queuedPackets", nowQueued},
        {"playedPackets", playedPackets_.load()},
        {"outputResyncs", outputResyncs_.load()},
    };
}

// Drops what is scheduled instead of playing it late; completions of the dropped buffers belong
// to the old epoch and count nothing.
std::expected<void, GameStreamAudioError> MacOSGameStreamAudioPlugin::flush(platform::AudioPlayer& player) {
    if (auto reset = player.stop_and_reset(); !reset) {
        return std::unexpected(audio_errors::outputFailed(reset.error(), kFlushFailed));
    }
    queuedPackets_ = 0;
    ++overflowPackets_;
    ++outputResyncs_;
    ++playbackEpoch_;
    if (!player.engine_running()) {
        if (auto started = player.start_engine(); !started) {
            return std::unexpected(audio_errors::outputFailed(started.error(), kFlushFailed));
        }
    }
    return {};
}

void MacOSGameStreamAudioPlugin::completed(std::int64_t generation, std::int64_t epoch) {
    {
        const std::scoped_lock lock(lifecycleLock_);
        if (!currentLocked(generation)) return;
    }
    if (epoch != playbackEpoch_.load()) return;
    auto queued = queuedPackets_.load();
    if (queued > 0) queuedPackets_ = queued - 1;
    ++playedPackets_;
}

}  // namespace lumaris::program
