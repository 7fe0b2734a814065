/*
 * Runs the receiver through its bridge handle and feeds the frames it yields into the decoder's
 * ordinary admission path. Start, polling, commands and snapshots run as tasks on the receive
 * queue, so uses of the handle follow one another there, while fields shared with other threads
 * are read and written under lock_. A tick checks the decode deadline, takes a bounded batch of
 * frames and, at a slower pace, samples the receiver's own state. The watchdogs end in failNative,
 * which closes admission, answers what is outstanding, stops the receiver and lets the decoder
 * queue retire the session.
 */
#include <chrono>
#include <cmath>

#include "annex_b_conversion.hpp"
#include "gamestream_video_decoder.hpp"
#include "host_command_json.hpp"

// The decoder's native receiver: start, polling on the receive queue, the watchdogs of the native
// path, commands, snapshots and progress events.
namespace lumaris::program {
namespace {

constexpr std::chrono::milliseconds kReceiverPollInterval{4};
constexpr std::size_t kReceiverFramesPerTick = 8;
// Half of kMaxOutstandingBytes. It is compared before a frame is taken, so the frame that follows
// may carry the total past it.
constexpr std::size_t kReceiverOutstandingBytes = 16'777'216;
constexpr std::uint64_t kReceiverProgressIntervalNs = 100'000'000;
// One nanosecond short of 2 s, because the check lets an age equal to this value pass:
// 1,999,999,999 ns is tolerated and 2,000,000,000 ns fails.
constexpr std::uint64_t kReceiverDecodeDeadlineNs = 1'999'999'999;
constexpr std::size_t kMaxReceiverConfigBytes = 32'768;

const std::string* receiverTokenText(const engine::Value& token) {
    return token.asString();
}

// The bytes of a key as the list of their values, as the receiver reads them.
engine::Value receiverByteList(const engine::Value& value) {
    // Values that are not bytes pass through unchanged, so a key already given as a list stays as
    // it is. The bytes 0x01 0xFF become the list 1, 255.
    const auto* bytes = value.asBytes();
    if (bytes == nullptr) return value;
    engine::ValueList list;
    for (const auto byte : *bytes) list.emplace_back(std::int64_t{byte});
    return list;
}

}  // namespace

bool GameStreamVideoDecoder::receiverRequested() const {
    std::scoped_lock lock(lock_);
    return receiverRequested_;
}

void GameStreamVideoDecoder::answerNative(NativeAnswer answer,
                                          std::expected<engine::Value, GameStreamVideoError> result) const {
    // Even an immediate refusal is posted, so callers get one kind of delivery whichever queue
    // they are on. The lambda is mutable so that the result can be moved out of it.
    platform_.postToMain(
        [answer = std::move(answer), result = std::move(result)]() mutable { answer(std::move(result)); });
}

// Validates on the calling thread, claims the decoder's single receiver under the lock, then
// starts the bridge on the receive queue. A refusal before the claim leaves no state behind, so a
// corrected call can still succeed.
void GameStreamVideoDecoder::startNative(const engine::ValueMap& arguments, NativeAnswer answer) {
    const auto* token = arguments.find("receiverToken");
    const auto* codecName = arguments.find("codec");
    const std::string* tokenText = token != nullptr ? token->asString() : nullptr;
    const std::string* codecText = codecName != nullptr ? codecName->asString() : nullptr;
    const auto codec = codecText != nullptr ? gameStreamVideoCodec(*codecText) : std::nullopt;
    auto bridge = platform_.receiverBridge ? platform_.receiverBridge() : nullptr;
    if (tokenText == nullptr || tokenText->empty() || !codec ||
        !platform_.decompression->is_hardware_decode_supported(codecType(*codec)) || !bridge)
        return answerNative(std::move(answer), std::unexpected(video_errors::nativeReceiverUnavailable()));

    engine::ValueMap configuration;
    for (const auto& [key, value] : arguments) {
        const std::string* name = key.asString();
        // The token and codec steer this side and are kept out of the receiver's configuration;
        // other arguments are forwarded under their own keys.
        if (name != nullptr && (*name == "receiverToken" || *name == "codec")) continue;
        const bool keyBytes = name != nullptr && (*name == "videoKey" || *name == "iv");
        configuration.set(key, keyBytes ? receiverByteList(value) : value);
    }
    auto text = encodeJsonObject(configuration);
    if (!text || text->size() > kMaxReceiverConfigBytes)
        return answerNative(std::move(answer), std::unexpected(video_errors::invalidReceiverConfig()));
    {
        std::scoped_lock lock(lock_);
        // Units already outstanding also block the start. The claim is set in the same critical
        // section as this test, so a second call is refused even while the bridge is still
        // starting.
        if (!active_ || receiverRequested_ || !submissions_.empty())
            return answerNative(std::move(answer), std::unexpected(video_errors::nativeReceiverAlreadyStarted()));
        receiverRequested_ = true;
        receiverToken_ = *tokenText;
        receiverCodec_ = codec;
        bridge_ = bridge;
    }
    receiveQueue_->async([self = shared_from_this(), bridge = std::move(bridge), text = std::move(*text),
                          token = *tokenText, answer = std::move(answer)]() mutable {
        // Called without lock_, so a slow start does not block other threads. The decoder may
        // therefore be stopped meanwhile, which is why the state is tested again before the handle
        // is stored.
        const std::uint64_t handle = bridge->start(text);
        {
            std::unique_lock lock(self->lock_);
            if (!self->active_ || self->receiverStopped_) {
                lock.unlock();
                // The handle was never stored in receiverHandle_, so stopReceiverOnIngress could
                // not find it; it has to be stopped here.
                if (handle != 0) bridge->stop(handle);
                return self->answerNative(std::move(answer),
                                          std::unexpected(video_errors::disposedDuringReceiverStartup()));
            }
            // A zero handle means the start failed. Setting failed_ and receiverStopped_ closes
            // admission for good, and receiverRequested_ stays set, so this decoder does not try
            // again.
            if (handle == 0) {
                self->receiverStopped_ = true;
                self->failed_ = video_errors::nativeReceiverStartFailed().message;
                lock.unlock();
                return self->answerNative(std::move(answer),
                                          std::unexpected(video_errors::nativeReceiverStartFailed()));
            }
            self->receiverHandle_ = handle;
        }
        // The new generation makes ticks of an older one end at their first check. The first tick
        // runs inline, before the answer is posted.
        const auto generation = ++self->pollGeneration_;
        self->pollNativeReceiver(generation);
        self->answerNative(std::move(answer), engine::ValueMap{{"started", true}, {"receiverToken", token}});
    });
}

void GameStreamVideoDecoder::pollNativeReceiver(std::uint64_t pollGeneration) {
    // The generation is compared without the lock because it belongs to the receive queue. This is
    // where a tick already scheduled when the receiver was stopped ends.
    if (pollGeneration != pollGeneration_ || !bridge_) return;
    std::uint64_t handle = 0;
    std::optional<GameStreamVideoCodec> codec;
    {
        std::scoped_lock lock(lock_);
        if (!active_ || failed_ || receiverStopped_ || receiverHandle_ == 0 || !receiverCodec_) return;
        handle = receiverHandle_;
        codec = receiverCodec_;
    }
    // The next tick is due 4 ms after this one started, whatever this one costs.
    receiveQueue_->after(kReceiverPollInterval, [weak = weak_from_this(), pollGeneration] {
        // The weak reference keeps a waiting tick from prolonging the decoder's life.
        if (const auto self = weak.lock()) self->pollNativeReceiver(pollGeneration);
    });
    const auto now = platform_.clock->now_ns();
    if (enforceDecodeDeadline(now)) return;
    for (std::size_t taken = 0; taken < kReceiverFramesPerTick; ++taken) {
        {
            std::scoped_lock lock(lock_);
            // Leaving the loop instead of the function keeps progress and the receiver's error
            // check going while the decoder is saturated. Frames not taken stay with the bridge
            // for a later tick.
            if (!admittingLocked() || submissions_.size() >= kMaxOutstandingUnits ||
                outstandingBytesLocked() > kReceiverOutstandingBytes)
                break;
        }
        LumarisGsReceivedVideoFrame* frame = bridge_->takeFrame(handle);
        if (frame == nullptr) break;
        // False means the native path has just failed, so the handle held in this tick has been
        // stopped and must not be used again.
        if (!admitNativeFrame(frame, *codec)) return;
    }
    // With ticks 4 ms apart, about one in 25 gets past this point.
    if (now - lastProgressAtNs_ < kReceiverProgressIntervalNs) return;
    lastProgressAtNs_ = now;
    auto snapshot = bridge_->snapshot(handle);
    {
        std::scoped_lock lock(lock_);
        lastReceiverSnapshot_ = snapshot;
    }
    const engine::Value* error = snapshot.find("error");
    // A missing, non-text or empty error counts as no error.
    if (error != nullptr && error->asString() != nullptr && !error->asString()->empty())
        return failNative(*error->asString());
    if (enforceRecoveryWork(snapshot, now)) return;
    emitProgress();
}

bool GameStreamVideoDecoder::admitNativeFrame(LumarisGsReceivedVideoFrame* frame, GameStreamVideoCodec codec) {
    // No owner exists yet at this point, so a rejected record has to be freed by hand.
    if (frame->data == nullptr || frame->length < 1 || frame->length > kMaxAccessUnitBytes) {
        bridge_->freeFrame(frame);
        failNative("Native video receiver returned an invalid access unit");
        return false;
    }
    // The unit borrows the receiver's bytes; releasing the last reference frees the record.
    std::shared_ptr<const void> owner(frame, [bridge = bridge_](const void* record) {
        // The captured bridge reference keeps the bridge alive until the last holder of the bytes
        // lets go, even if that is after the decoder is gone.
        bridge->freeFrame(static_cast<LumarisGsReceivedVideoFrame*>(const_cast<void*>(record)));
    });
    // The empty reply means nobody is told about this single unit; native results show up through
    // telemetry and progress events instead.
    admit(GameStreamVideoUnit{std::span<const std::uint8_t>(frame->data, frame->length), std::move(owner), codec,
                              std::int64_t{frame->frame_index}, frame->is_keyframe != 0, true},
          {});
    return true;
}

// Age counts from acceptedAtNs, not decodeStartedAtNs, so time spent waiting for the decoder queue
// is included. Answers true when it has failed the native path, and the tick must then end.
bool GameStreamVideoDecoder::enforceDecodeDeadline(std::uint64_t nowNs) {
    {
        std::scoped_lock lock(lock_);
        if (!active_ || failed_ || submissions_.empty()) return false;
        std::uint64_t oldest = submissions_.begin()->second.acceptedAtNs;
        for (const auto& [id, submission] : submissions_) oldest = std::min(oldest, submission.acceptedAtNs);
        // The clock was read before the lock was taken, so a unit admitted in between can be newer
        // than nowNs. Without the first test the unsigned difference would wrap to a huge age and
        // fail a healthy stream.
        if (nowNs < oldest || nowNs - oldest <= kReceiverDecodeDeadlineNs) return false;
    }
    failNative("VideoToolbox did not complete a video frame within 2 seconds");
    return true;
}

bool GameStreamVideoDecoder::enforceRecoveryWork(const engine::ValueMap& snapshot, std::uint64_t nowNs) {
    {
        std::scoped_lock lock(lock_);
        if (!active_ || failed_ || receiverStopped_) return false;
    }
    // The guard belongs to the receive queue and needs no lock. Its error text becomes the failure
    // sentence.
    const auto sampled = recoveryWork_.sample(snapshot, nowNs);
    if (sampled) return false;
    failNative(sampled.error());
    return true;
}

void GameStreamVideoDecoder::scheduleRecovery(std::uint64_t chain) {
    std::int32_t result = -1;
    {
        // Held while the command goes out, so that a key frame cannot overtake the request unseen.
        std::scoped_lock lock(lock_);
        // A request can be outdated by the time it runs: a newer chain, or a key frame that has
        // already arrived, makes it pointless.
        if (!acceptingLocked() || chain != referenceChain_ || !needsKeyframe_ || !recoveryRequested_ ||
            receiverHandle_ == 0)
            return;
        if (bridge_) result = bridge_->send(receiverHandle_, "{\"command\":\"recover\"}");
    }
    if (result == 0) return;
    // The lock has been released, so the chain goes along and failNative tests it again; a key
    // frame arriving in this gap cancels the failure. Without a bridge the result is still -1.
    failNative("Native video receiver rejected keyframe recovery (" + std::to_string(result) + ")", chain);
}

void GameStreamVideoDecoder::scheduleRepeatedDecodeFailure(std::string sentence) {
    {
        std::scoped_lock lock(lock_);
        // The count is read again when the task runs: at 2 or less the failure is dropped, at 3 it
        // goes ahead.
        if (!acceptingLocked() || consecutiveDecodeFailures_ <= 2) return;
    }
    failNative("VideoToolbox failed three consecutive coded frames: " + sentence);
}

void GameStreamVideoDecoder::failNative(std::string sentence, std::optional<std::uint64_t> chain) {
    std::map<std::uint64_t, Submission> taken;
    {
        std::scoped_lock lock(lock_);
        // The first failure wins; later ones neither replace its sentence nor answer units again.
        // active_ stays true, so progress and snapshots still work afterwards.
        if (!active_ || failed_) return;
        if (chain && (*chain != referenceChain_ || !needsKeyframe_ || !recoveryRequested_)) return;
        failed_ = sentence;
        receiverStopped_ = true;
        // Taking the whole map under the lock makes this call the sole owner of those replies, so
        // a late decoder output finds no unit to answer. The replies then go out without the lock.
        taken = std::exchange(submissions_, {});
    }
    for (auto& [id, submission] : taken)
        answer(std::move(submission.reply), std::unexpected(video_errors::decoderFailure(sentence)));
    stopReceiverOnIngress();
    emitProgress();
    // session_ belongs to the decoder queue, so it is retired there, behind decode work already
    // queued.
    decoderQueue_->async([self = shared_from_this()] { self->retireSession(); });
}

void GameStreamVideoDecoder::stopReceiverOnIngress() {
    ++pollGeneration_;
    std::uint64_t handle = 0;
    {
        std::scoped_lock lock(lock_);
        // Swapping in zero lets one caller at most stop a given handle; a second call returns
        // below and keeps the stored snapshot.
        handle = std::exchange(receiverHandle_, 0);
    }
    if (handle == 0 || !bridge_) return;
    // Read before the stop, while the handle is still valid, so later snapshots and events can
    // report the receiver's final state.
    auto last = bridge_->snapshot(handle);
    bridge_->stop(handle);
    std::scoped_lock lock(lock_);
    lastReceiverSnapshot_ = std::move(last);
}

void GameStreamVideoDecoder::emitProgress() {
    {
        std::scoped_lock lock(lock_);
        // Requests are merged: three calls before the main thread gets to run give one event. Its
        // content is gathered on delivery, so it reflects the latest of the three.
        if (!active_ || progressPending_) return;
        progressPending_ = true;
    }
    platform_.postToMain([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        engine::ValueMap event;
        {
            std::scoped_lock lock(self->lock_);
            // Cleared under the same lock that reads the state, so a change made after this
            // reading can post a new event.
            self->progressPending_ = false;
            if (!self->active_ || !self->receiverToken_) return;
            const auto telemetry = self->progressTelemetryLocked();
            event = engine::ValueMap{
                {"receiverToken", *self->receiverToken_},
                {"receiver", self->lastReceiverSnapshot_},
                {"telemetry", telemetry ? engine::Value(*telemetry) : engine::Value()},
                {"error", self->failed_ ? engine::Value(*self->failed_) : engine::Value()},
            };
        }
        // Called with the lock released, so the handler may call back into the decoder.
        self->notifyEvent_("nativeVideoProgress", std::move(event));
    });
}

std::optional<engine::ValueMap> GameStreamVideoDecoder::progressTelemetryLocked() const {
    if (!latestTelemetry_) return std::nullopt;
    // Starts from the telemetry last stored and overwrites the counters with current values, so an
    // event stays up to date between finished units.
    engine::ValueMap telemetry = *latestTelemetry_;
    if (lastPublishedFrameIndex_) telemetry.set("frameIndex", std::int64_t{*lastPublishedFrameIndex_});
    const auto outstanding = static_cast<std::int64_t>(submissions_.size());
    telemetry.set("framesRendered", framesRendered_);
    telemetry.set("framesDecoded", framesDecoded_);
    telemetry.set("pendingInputUnits", outstanding);
    telemetry.set("nativeOutstandingUnits", outstanding);
    telemetry.set("nativeOutstandingBytes", static_cast<std::int64_t>(outstandingBytesLocked()));
    telemetry.set("requiresKeyframe", needsKeyframe_);
    return telemetry;
}

void GameStreamVideoDecoder::nativeCommand(const engine::Value& token, engine::ValueMap command, NativeAnswer answer) {
    const std::string* tokenText = receiverTokenText(token);
    if (tokenText == nullptr) return answerNative(std::move(answer), std::unexpected(video_errors::staleReceiver()));
    receiveQueue_->async([self = shared_from_this(), token = *tokenText, command = std::move(command),
                          answer = std::move(answer)]() mutable {
        std::uint64_t handle = 0;
        {
            std::scoped_lock lock(self->lock_);
            // The token is compared when the task runs, not when it was queued. An inactive
            // decoder, a foreign token and a stopped receiver all leave the handle at zero and get
            // the same stale answer.
            if (self->active_ && self->tokenMatchesLocked(token) && !self->receiverStopped_)
                handle = self->receiverHandle_;
        }
        if (handle == 0 || !self->bridge_)
            return self->answerNative(std::move(answer), std::unexpected(video_errors::staleReceiver()));
        const auto text = encodeJsonObject(command);
        // A command that cannot be encoded is reported as -1, without reaching the bridge.
        const std::int32_t result = text ? self->bridge_->send(handle, *text) : -1;
        if (result != 0)
            return self->answerNative(std::move(answer),
                                      std::unexpected(video_errors::nativeReceiverCommandFailed(result)));
        self->answerNative(std::move(answer), engine::ValueMap{{"ok", true}});
    });
}

void GameStreamVideoDecoder::snapshot(const engine::Value& token, NativeAnswer answer) {
    const std::string* tokenText = receiverTokenText(token);
    if (tokenText == nullptr) return answerNative(std::move(answer), std::unexpected(video_errors::staleReceiver()));
    receiveQueue_->async([self = shared_from_this(), token = *tokenText, answer = std::move(answer)]() mutable {
        std::uint64_t handle = 0;
        engine::ValueMap snapshot;
        {
            std::scoped_lock lock(self->lock_);
            // Unlike nativeCommand, a stopped receiver is accepted here: its handle is zero, and
            // the stored last snapshot is returned.
            if (!self->active_ || !self->tokenMatchesLocked(token))
                return self->answerNative(std::move(answer), std::unexpected(video_errors::staleReceiver()));
            handle = self->receiverHandle_;
            snapshot = self->lastReceiverSnapshot_;
        }
        if (handle != 0 && self->bridge_) snapshot = self->bridge_->snapshot(handle);
        snapshot.set("receiverToken", token);
        self->answerNative(std::move(answer), std::move(snapshot));
    });
}

std::expected<engine::Value, GameStreamVideoError> GameStreamVideoDecoder::updateFrameRate(const engine::Value& token,
                                                                                           const engine::Value& fps) {
    const std::string* tokenText = receiverTokenText(token);
    const auto number = fps.asNumber();
    // Accepts 1 up to but not including 241, and the cast below drops the fraction: 59.94 becomes
    // 59 and 240.9 becomes 240. The finite test is needed because NaN would pass both comparisons.
    if (tokenText == nullptr || !number || !std::isfinite(*number) || *number < 1 || *number >= 241)
        return std::unexpected(video_errors::staleReceiver());
    std::scoped_lock lock(lock_);
    if (!active_ || receiverStopped_ || !tokenMatchesLocked(*tokenText))
        return std::unexpected(video_errors::staleReceiver());
    fps_ = static_cast<std::int32_t>(*number);
    return engine::ValueMap{{"ok", true}};
}

std::expected<engine::Value, GameStreamVideoError> GameStreamVideoDecoder::stopNative(const engine::Value& token) {
    const std::string* tokenText = receiverTokenText(token);
    {
        std::scoped_lock lock(lock_);
        // The token keeps a late request meant for another receiver from ending this one. A match
        // stops the whole decoder, not just its receiver.
        if (tokenText == nullptr || !tokenMatchesLocked(*tokenText))
            return std::unexpected(video_errors::staleReceiver());
    }
    stop();
    return engine::Value();
}

}  // namespace lumaris::program
