#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_output.hpp"
#include "engine/method_channel.hpp"
#include "engine/plugin_registry.hpp"
#include "gamestream_audio_error.hpp"
#include "gamestream_audio_platform.hpp"
#include "opus_packet_decoder.hpp"

namespace lumaris::program {

// The handler of "lumaris_remote/gamestream_audio": App initializes one Opus player, submits one
// packet at a time and disposes of it. Each packet is decoded and scheduled on the audio queue;
// when `maxQueuedPackets` are scheduled and not yet played, the player is flushed first rather
// than letting latency grow. Every submit is answered with the playback counters. Channel calls
// and replies are on the main thread; work queued under an older generation is refused. The player
// is started on the audio queue too, since the audio server may take a while to answer.
class MacOSGameStreamAudioPlugin : public std::enable_shared_from_this<MacOSGameStreamAudioPlugin> {
public:
    static constexpr const char* kAudioQueueLabel = "com.kestrix.lumarisRemote.gamestream.audio";
    static constexpr std::size_t kMaxPacketBytes = 16'384;

    // Makes the channel on the registrar's messenger and handles it until the plugin is released.
    static std::shared_ptr<MacOSGameStreamAudioPlugin> registerWith(engine::PluginRegistrar& registrar,
                                                                    GameStreamAudioPlatform platform);
    ~MacOSGameStreamAudioPlugin();
    MacOSGameStreamAudioPlugin(const MacOSGameStreamAudioPlugin&) = delete;
    MacOSGameStreamAudioPlugin& operator=(const MacOSGameStreamAudioPlugin&) = delete;

    void handle(engine::MethodCall call, engine::MethodReply reply);

private:
    using SharedReply = std::shared_ptr<engine::MethodReply>;

    MacOSGameStreamAudioPlugin(engine::MethodChannel channel, GameStreamAudioPlatform platform);

    // Main thread.
    void initialize(const engine::Value& arguments, engine::MethodReply reply);
    void submit(const engine::Value& arguments, engine::MethodReply reply);
    void dispose(engine::MethodReply reply);
    void answer(SharedReply reply, std::expected<engine::Value, GameStreamAudioError> result) const;

    // Audio queue.
    std::expected<engine::Value, GameStreamAudioError> startPlayer(std::int64_t maxQueuedPackets);
    std::expected<engine::Value, GameStreamAudioError> decodeAndSchedule(const std::vector<std::uint8_t>& packet,
                                                                         std::int64_t generation);
    std::expected<void, GameStreamAudioError> flush(platform::AudioPlayer& player);
    void completed(std::int64_t generation, std::int64_t epoch);
    bool currentLocked(std::int64_t generation) const {
        return initialized_ && !disposing_ && generation_ == generation;
    }

    const engine::MethodChannel channel_;
    const GameStreamAudioPlatform platform_;
    const std::shared_ptr<platform::SerialQueue> audioQueue_;

    // Guards the lifecycle and the hand-over of the player and decoder; held only briefly.
    mutable std::mutex lifecycleLock_;
    bool initialized_ = false;
    bool initializing_ = false;  // an initialize is starting the player on the audio queue
    bool disposing_ = false;
    std::int64_t generation_ = 0;
    std::int64_t sampleRate_ = 48'000;
    std::uint32_t channels_ = 2;
    std::uint32_t frameSamples_ = 960;
    std::int64_t maxQueuedPackets_ = 3;
    std::shared_ptr<platform::OpusPacketDecoder> decoder_;
    std::shared_ptr<platform::AudioPlayer> player_;

    // Changed on the audio queue only.
    std::atomic<std::int64_t> queuedPackets_ = 0;
    std::atomic<std::int64_t> overflowPackets_ = 0;
    std::atomic<std::int64_t> playedPackets_ = 0;
    std::atomic<std::int64_t> outputResyncs_ = 0;
    std::atomic<std::int64_t> playbackEpoch_ = 0;
};

}  // namespace lumaris::program
