/*
 * Plays Opus packets that arrive as method calls. The main thread checks the lifecycle flags under
 * lifecycleLock_ and queues the slow work on the audio queue, whose results are posted back to the
 * main thread. The expected order is initialize, submit, dispose. As the audio queue runs its work
 * in order, a dispose sent while the player is starting takes effect after that start has ended.
 */
#include "macos_gamestream_audio_plugin.hpp"

#include "gamestream_video_arguments.hpp"

namespace lumaris::program {
namespace {

constexpr std::int64_t kSampleRate = 48'000;
constexpr std::int64_t kChannels = 2;
// At 48,000 samples a second, 960 samples last 20 ms, so the limit of 8 packets below allows at
// most 160 ms of queued sound.
constexpr std::int64_t kFrameSamples = 960;
constexpr std::int64_t kMaxQueuedPacketsLimit = 8;

// The queue bound, when the arguments ask for the one format this player plays.
std::optional<std::int64_t> readMaxQueuedPackets(const engine::Value& arguments) {
    if (!arguments.isMap()) return std::nullopt;
    const auto sampleRate = integerValue(arguments.get("sampleRate"));
    const auto channels = integerValue(arguments.get("channels"));
    const auto frameSamples = integerValue(arguments.get("frameSamples"));
    const auto maxQueuedPackets = integerValue(arguments.get("maxQueuedPackets"));
    // A missing number is an empty optional, which compares unequal to the constants and is
    // therefore refused as well. The bound is tested for presence before it is read; 1 to 8 pass,
    // 0 and 9 do not.
    if (sampleRate != kSampleRate || channels != kChannels || frameSamples != kFrameSamples || !maxQueuedPackets ||
        *maxQueuedPackets < 1 || *maxQueuedPackets > kMaxQueuedPacketsLimit) {
        return std::nullopt;
    }
    return maxQueuedPackets;
}

}  // namespace

std::shared_ptr<MacOSGameStreamAudioPlugin> MacOSGameStreamAudioPlugin::registerWith(engine::PluginRegistrar& registrar,
                                                                                     GameStreamAudioPlatform platform) {
    // The constructor is private, so make_shared cannot be used. The handler is set only
    // afterwards, because it needs a weak reference to the finished shared pointer.
    std::shared_ptr<MacOSGameStreamAudioPlugin> plugin(new MacOSGameStreamAudioPlugin(
        engine::MethodChannel("lumaris_remote/gamestream_audio", registrar.messenger()), std::move(platform)));
    plugin->channel_.setMethodCallHandler(
        [weak = std::weak_ptr(plugin)](engine::MethodCall call, engine::MethodReply reply) {
            // The weak reference keeps the handler from prolonging the plugin's life; a call that
            // finds the plugin gone is dropped.
            if (const auto self = weak.lock()) self->handle(std::move(call), std::move(reply));
        });
    return plugin;
}

// The queue is made from the member platform_, since the parameter has already been moved from.
// This relies on platform_ being declared before audioQueue_.
MacOSGameStreamAudioPlugin::MacOSGameStreamAudioPlugin(engine::MethodChannel channel, GameStreamAudioPlatform platform)
    : channel_(std::move(channel)),
      platform_(std::move(platform)),
      audioQueue_(platform_.dispatch->make_queue(kAudioQueueLabel)) {}

MacOSGameStreamAudioPlugin::~MacOSGameStreamAudioPlugin() {
    channel_.setMethodCallHandler({});
}

void MacOSGameStreamAudioPlugin::handle(engine::MethodCall call, engine::MethodReply reply) {
    const auto& method = call.method;
    if (method == "initialize") return initialize(call.arguments, std::move(reply));
    if (method == "submit") return submit(call.arguments, std::move(reply));
    if (method == "dispose") return dispose(std::move(reply));
    reply.notImplemented();
}

void MacOSGameStreamAudioPlugin::initialize(const engine::Value& arguments, engine::MethodReply reply) {
    {
        const std::scoped_lock lock(lifecycleLock_);
        // State is judged before the arguments, so a repeated initialize gets alreadyInitialized
        // even if its format is wrong. A running dispose also refuses, because the old player and
        // decoder are still being released.
        if (initialized_ || initializing_ || disposing_) {
            const auto error = audio_errors::alreadyInitialized();
            return reply.error(error.code, error.message);
        }
    }
    const auto maxQueuedPackets = readMaxQueuedPackets(arguments);
    if (!maxQueuedPackets) {
        const auto error = audio_errors::unsupportedFormat();
        return reply.error(error.code, error.message);
    }
    {
        const std::scoped_lock lock(lifecycleLock_);
        // Set only once the arguments have passed, so a refused request leaves no flag behind.
        // From here on, startPlayer clears it on success and on failure.
        initializing_ = true;
    }
    // Opening the audio server and waiting for its stream takes up to two bounded waits: they run
    // on the audio queue, ahead of any packet or dispose queued after them.
    auto shared = std::make_shared<engine::MethodReply>(std::move(reply));
    audioQueue_->async([weak = weak_from_this(), maxQueuedPackets = *maxQueuedPackets, shared] {
        if (const auto self = weak.lock()) self->answer(shared, self->startPlayer(maxQueuedPackets));
    });
}

// Builds the decoder and the running player in locals and publishes them under the lock only when
// every step has succeeded, so a failure leaves the previous members untouched.
std::expected<engine::Value, GameStreamAudioError> MacOSGameStreamAudioPlugin::startPlayer(
    std::int64_t maxQueuedPackets) {
    // Clearing the flag lets a later initialize try again. disposing_ is left alone, as a dispose
    // queued behind this clears it itself.
    const auto fail = [this](GameStreamAudioError error) {
        const std::scoped_lock lock(lifecycleLock_);
        initializing_ = false;
        return std::unexpected(std::move(error));
    };
    auto decoder = platform::OpusPacketDecoder::make(
        platform::opus_identification_header(kSampleRate, static_cast<std::uint8_t>(kChannels)));
    if (!decoder) return fail(audio_errors::decoderUnavailable());
    std::shared_ptr<platform::AudioPlayer> player = platform_.output->make_player(kSampleRate, kChannels);
    if (auto started = player->start_engine(); !started) return fail(audio_errors::engineUnavailable(started.error()));
    if (auto playing = player->play(); !playing) {
        // The engine is already running at this point, so it has to be stopped before the error is
        // returned.
        player->stop_engine();
        return fail(audio_errors::playerUnavailable(playing.error()));
    }
    // Reset before initialized_ can become true, so no packet of the new session is counted before
    // the counters are cleared.
    for (auto* counter : {&queuedPackets_, &overflowPackets_, &playedPackets_, &outputResyncs_}) counter->store(0);
    {
        const std::scoped_lock lock(lifecycleLock_);
        initializing_ = false;
        // Both starting and disposing advance the generation. From 0, a start gives 1, a dispose 2
        // and the next start 3, so a packet queued under 1 can no longer match.
        ++generation_;
        sampleRate_ = kSampleRate;
        channels_ = kChannels;
        frameSamples_ = kFrameSamples;
        maxQueuedPackets_ = maxQueuedPackets;
        decoder_ = std::move(*decoder);
        player_ = std::move(player);
        // A dispose that came meanwhile is queued behind this and stops the player again.
        initialized_ = !disposing_;
    }
    // The buffer size is the packet bound in frames: 3 packets give 3 * 960 = 2,880 frames, or 60
    // ms.
    return engine::ValueMap{
        {"sampleRate", engine::Value(kSampleRate)},
        {"channels", engine::Value(kChannels)},
        {"frameSamples", engine::Value(kFrameSamples)},
        {"maxQueuedPackets", maxQueuedPackets},
        {"outputBufferFrames", maxQueuedPackets * kFrameSamples},
    };
}

void MacOSGameStreamAudioPlugin::submit(const engine::Value& arguments, engine::MethodReply reply) {
    std::int64_t generation = 0;
    {
        const std::scoped_lock lock(lifecycleLock_);
        if (!initialized_ || disposing_) {
            const auto error = audio_errors::notInitialized();
            return reply.error(error.code, error.message);
        }
        // Read at the moment of submission and sent along with the packet, so the audio queue can
        // tell whether a dispose or restart came in between.
        generation = generation_;
    }
    const auto* data = arguments.get("data").asBytes();
    // Accepts 1 to 16,384 bytes; a value that is not bytes is refused in the same way as an empty
    // or oversized packet.
    if (data == nullptr || data->empty() || data->size() > kMaxPacketBytes) {
        const auto error = audio_errors::invalidPacket();
        return reply.error(error.code, error.message);
    }
    auto shared = std::make_shared<engine::MethodReply>(std::move(reply));
    // The packet is copied because the call's arguments end when handle returns, possibly before
    // the audio queue gets to it.
    audioQueue_->async([weak = weak_from_this(), packet = *data, generation, shared] {
        const auto self = weak.lock();
        if (!self) return;
        self->answer(shared, self->decodeAndSchedule(packet, generation));
    });
}

void MacOSGameStreamAudioPlugin::dispose(engine::MethodReply reply) {
    {
        const std::scoped_lock lock(lifecycleLock_);
        // With nothing to dispose of, or a dispose already running, this succeeds at once without
        // waiting for the running one.
        if ((!initialized_ && !initializing_) || disposing_) return reply.success();
        // The flags change right away on the main thread, so further submits are refused even
        // though the player stops only later on the audio queue.
        disposing_ = true;
        initialized_ = false;
        ++generation_;
    }
    auto shared = std::make_shared<engine::MethodReply>(std::move(reply));
    // `post` is captured by itself so that the reply can still be delivered when the plugin is
    // gone.
    audioQueue_->async([weak = weak_from_this(), shared, post = platform_.postToMain] {
        const auto self = weak.lock();
        if (!self) return post([shared] { shared->success(); });
        std::shared_ptr<platform::AudioPlayer> player;
        {
            const std::scoped_lock lock(self->lifecycleLock_);
            // Only the pointer is fetched under the lock, and the stopping happens outside it. It
            // is null if the start ahead of this one failed.
            player = self->player_;
        }
        if (player) {
            (void)player->stop_and_reset();
            player->stop_engine();
        }
        self->queuedPackets_ = 0;
        post([weak, shared] {
            if (const auto plugin = weak.lock()) {
                // Declared outside the locked scope so that these references are dropped after the
                // lock is released, keeping any destruction out of it.
                std::shared_ptr<platform::OpusPacketDecoder> decoder;
                std::shared_ptr<platform::AudioPlayer> released;
                {
                    const std::scoped_lock lock(plugin->lifecycleLock_);
                    decoder = std::exchange(plugin->decoder_, nullptr);
                    released = std::exchange(plugin->player_, nullptr);
                    // Only now is a new initialize accepted, once the old decoder and player have
                    // left the members.
                    plugin->disposing_ = false;
                }
            }
            shared->success();
        });
    });
}

// The posted task captures the reply and result but not the plugin, so an answer already on its
// way arrives even if the plugin is released first.
void MacOSGameStreamAudioPlugin::answer(SharedReply reply,
                                        std::expected<engine::Value, GameStreamAudioError> result) const {
    platform_.postToMain([reply = std::move(reply), result = std::move(result)] {
        if (result) return reply->success(*result);
        reply->error(result.error().code, result.error().message);
    });
}

}  // namespace lumaris::program
