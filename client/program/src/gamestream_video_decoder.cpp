/*
 * Takes encoded video units, has them decoded on a serial queue and publishes the resulting images
 * to a texture. admit files each unit with its reply in submissions_ under an id; finishDecoded,
 * finishError or stop takes it out again, and whoever takes it out answers it. State shared
 * between threads is guarded by lock_, while replies and texture notifications are posted to the
 * main thread after the lock is released. Failures in the current reference chain lead to a
 * keyframe request or, when repeated, to a failure report on the receive queue.
 */
#include "gamestream_video_decoder.hpp"

#include <algorithm>
#include <numeric>

#include "annex_b_conversion.hpp"
#include "gamestream_video_telemetry.hpp"

namespace lumaris::program {

std::shared_ptr<GameStreamVideoDecoder> GameStreamVideoDecoder::make(
    std::shared_ptr<GameStreamPixelBufferTexture> texture, std::int32_t fps, NotifyTexture notifyTexture,
    NotifyEvent notifyEvent, GameStreamVideoPlatform platform) {
    // The object must belong to a shared_ptr from the start, since the queued work relies on
    // shared_from_this and weak_from_this.
    return std::shared_ptr<GameStreamVideoDecoder>(new GameStreamVideoDecoder(
        std::move(texture), fps, std::move(notifyTexture), std::move(notifyEvent), std::move(platform)));
}

// The queues are made from the member platform_, as the parameter has been moved from; platform_
// must therefore stay declared before them.
GameStreamVideoDecoder::GameStreamVideoDecoder(std::shared_ptr<GameStreamPixelBufferTexture> texture, std::int32_t fps,
                                               NotifyTexture notifyTexture, NotifyEvent notifyEvent,
                                               GameStreamVideoPlatform platform)
    : texture_(std::move(texture)),
      platform_(std::move(platform)),
      decoderQueue_(platform_.dispatch->make_queue("com.kestrix.lumarisRemote.video.decode")),
      receiveQueue_(platform_.dispatch->make_queue("com.kestrix.lumarisRemote.video.receive")),
      notifyTexture_(std::move(notifyTexture)),
      notifyEvent_(std::move(notifyEvent)),
      fps_(fps) {}

// No shared reference is left here to keep the object alive for queued work, so the receiver and
// the session are released directly.
GameStreamVideoDecoder::~GameStreamVideoDecoder() {
    if (receiverHandle_ != 0 && bridge_) bridge_->stop(receiverHandle_);
    retireGameStreamVideoSession(std::move(session_), *platform_.dispatch, platform_.budget);
}

// Needs lock_ held. The sum is computed afresh from the map, so no separate counter has to follow
// every insertion and removal.
std::size_t GameStreamVideoDecoder::outstandingBytesLocked() const {
    return std::accumulate(submissions_.begin(), submissions_.end(), std::size_t{0},
                           [](std::size_t sum, const auto& entry) { return sum + entry.second.unit.data.size(); });
}

void GameStreamVideoDecoder::admit(GameStreamVideoUnit unit, GameStreamVideoReply reply) {
    const auto now = platform_.clock->now_ns();
    std::optional<GameStreamVideoError> refusal;
    std::uint64_t id = 0;
    {
        std::scoped_lock lock(lock_);
        // Taken before the unit is moved into the map.
        const auto size = unit.data.size();
        if (!admittingLocked()) {
            // Only refusals for lack of room count as backpressure; a refusal because the decoder
            // no longer admits does not.
            refusal = video_errors::noLongerAccepts();
        } else if (size > kMaxAccessUnitBytes || submissions_.size() >= kMaxOutstandingUnits ||
                   outstandingBytesLocked() + size > kMaxOutstandingBytes) {
            ++backpressureRejections_;
            refusal = video_errors::backpressure();
        } else {
            id = nextSubmission_++;
            submissions_.emplace(id, Submission{std::move(unit), now, std::move(reply)});
        }
    }
    if (refusal) return answer(std::move(reply), std::unexpected(std::move(*refusal)));
    // Only the id travels; the unit stays in submissions_ and counts against the limits until it
    // is finished. The weak reference keeps queued work from prolonging the decoder's life.
    decoderQueue_->async([weak = weak_from_this(), id] {
        if (const auto self = weak.lock()) self->decode(id);
    });
}

void GameStreamVideoDecoder::stop() {
    std::map<std::uint64_t, Submission> taken;
    {
        std::scoped_lock lock(lock_);
        // Makes a second stop do nothing.
        if (!active_) return;
        active_ = false;
        receiverStopped_ = true;
        // Emptying the map under the lock gives each reply a single owner: a decode that finishes
        // later finds no entry, so it neither answers again nor publishes an image after the clear
        // below.
        taken = std::exchange(submissions_, {});
    }
    for (auto& [id, submission] : taken) {
        answer(std::move(submission.reply), std::unexpected(video_errors::disposedBeforeCompletion()));
    }
    texture_->clear();
    // The strong references keep the decoder alive until both queues have done their part of the
    // teardown.
    receiveQueue_->async([self = shared_from_this()] { self->stopReceiverOnIngress(); });
    decoderQueue_->async([self = shared_from_this()] { self->retireSession(); });
}

void GameStreamVideoDecoder::finishDecoded(std::uint64_t id, std::optional<std::uint64_t> sessionSerial,
                                           std::int32_t status, std::shared_ptr<const platform::PixelBuffer> image) {
    const auto now = platform_.clock->now_ns();
    GameStreamVideoReply reply;
    GameStreamVideoResult result;
    bool notify = false;
    bool repeated = false;
    std::optional<std::uint64_t> recovery;
    {
        std::scoped_lock lock(lock_);
        const auto found = submissions_.find(id);
        // A unit already taken by stop or finished is ignored, and so is output of another session
        // than the one recorded for the unit. Without a serial the session is not compared.
        if (found == submissions_.end() || (sessionSerial && *sessionSerial != found->second.sessionSerial)) return;
        auto unit = std::move(found->second);
        // Erased before the telemetry is filled in, so the pending units and outstanding bytes no
        // longer include this one.
        submissions_.erase(found);
        reply = std::move(unit.reply);
        if (!acceptingLocked()) {
            result = std::unexpected(video_errors::retiredBeforeCompletion());
        } else {
            const bool currentChain = unit.referenceChain == referenceChain_;
            const bool hasImage = image && !image->planes.empty() && status == platform::decompression_status::kOk;
            GameStreamVideoTelemetry telemetry{.frameIndex = unit.unit.frameIndex,
                                               .encodedBytes = static_cast<std::int64_t>(unit.unit.data.size()),
                                               .times = {unit.acceptedAtNs, unit.decodeStartedAtNs, now}};
            if (!hasImage) {
                // A failure in a chain that has since been replaced must not demand another
                // keyframe.
                if (currentChain) {
                    needsKeyframe_ = true;
                    recovery = requestRecoveryLocked();
                    // A unit without a decode start time counts towards repeated failure only if
                    // it is a keyframe.
                    if (unit.decodeStartedAtNs != 0 || unit.unit.isKeyframe) repeated = recordDecodeFailureLocked(unit);
                }
                telemetry.requiresKeyframe = currentChain;
            } else {
                // A late success from an older chain must not hide failures of the current one.
                if (currentChain) consecutiveDecodeFailures_ = 0;
                const auto& plane = image->planes.front();
                // Takes the larger of the stored bytes and rows times stride: 7680 bytes per row
                // and 1080 rows make 8,294,400. The product is widened first, and image is read
                // here because publishing moves it away.
                telemetry.decodedBytes = static_cast<std::int64_t>(
                    std::max(plane.bytes.size(), std::size_t{plane.bytes_per_row} * image->height));
                telemetry.outputSize = {{image->width, image->height}};
                ++framesDecoded_;
                // Only an image newer, in wrap-around order, than the one shown last is shown.
                const auto index = static_cast<std::uint32_t>(unit.unit.frameIndex);
                // After frame 4294967294, index 2 differs by 4 and is newer; after frame 10, index
                // 9 differs by -1 and is not. An equal index gives 0 and is not newer either.
                const bool newer =
                    !lastPublishedFrameIndex_ || static_cast<std::int32_t>(index - *lastPublishedFrameIndex_) > 0;
                // Hidden images and those of a chain that a keyframe superseded were never to be
                // shown; only one that was, and came after a newer one, is late.
                const bool meantToBeShown = currentChain && unit.unit.display;
                if (meantToBeShown && newer) {
                    // Takes the texture's lock while lock_ is held, so the texture must never call
                    // the decoder under its own lock.
                    texture_->publish(std::move(image), unit.unit.frameIndex, now);
                    lastPublishedFrameIndex_ = index;
                    ++framesRendered_;
                    telemetry.framePublished = true;
                } else if (meantToBeShown) {
                    ++lateOutputDrops_;
                }
            }
            telemetry.pulls = texture_->pulls();
            telemetry.backpressureRejections = backpressureRejections_;
            telemetry.lateOutputDrops = lateOutputDrops_;
            telemetry.framesRendered = framesRendered_;
            telemetry.framesDecoded = framesDecoded_;
            telemetry.pendingInputUnits = static_cast<std::int64_t>(submissions_.size());
            telemetry.outstandingBytes = static_cast<std::int64_t>(outstandingBytesLocked());
            telemetry.deviceRecoveries = deviceRecoveries_;
            result = telemetryMap(telemetry);
            // Copied before the result is moved into the reply.
            latestTelemetry_ = *result;
            // One pending notification covers all images published before it runs, since the
            // texture hands out the newest.
            if (telemetry.framePublished && !textureNotificationPending_) {
                textureNotificationPending_ = true;
                notify = true;
            }
        }
    }
    answer(std::move(reply), std::move(result));
    if (notify) scheduleTextureNotification();
    afterFailedUnit(repeated, "No decoded image was produced", recovery);
}

void GameStreamVideoDecoder::finishError(std::uint64_t id, std::string sentence) {
    GameStreamVideoReply reply;
    bool repeated = false;
    std::optional<std::uint64_t> recovery;
    {
        std::scoped_lock lock(lock_);
        const auto found = submissions_.find(id);
        if (found == submissions_.end()) return;
        // Unlike a missing image, an error carries no session serial, so only the chain decides
        // whether it asks for recovery.
        if (acceptingLocked() && found->second.referenceChain == referenceChain_) {
            needsKeyframe_ = true;
            recovery = requestRecoveryLocked();
        }
        // Makes its own check of state and chain, so calling it for an old unit changes nothing.
        repeated = recordDecodeFailureLocked(found->second);
        reply = std::move(found->second.reply);
        submissions_.erase(found);
    }
    answer(std::move(reply), std::unexpected(video_errors::decoderFailure(sentence)));
    afterFailedUnit(repeated, sentence, recovery);
}

// Needs lock_ held. While the flag is set, further failures get nothing back and so queue no
// second request; without a requested receiver there is none to make.
std::optional<std::uint64_t> GameStreamVideoDecoder::requestRecoveryLocked() {
    if (!receiverRequested_ || recoveryRequested_) return std::nullopt;
    recoveryRequested_ = true;
    return referenceChain_;
}

bool GameStreamVideoDecoder::recordDecodeFailureLocked(const Submission& submission) {
    if (!receiverRequested_ || !acceptingLocked() || submission.referenceChain != referenceChain_) return false;
    // The first two failures in a row give false; the third and those after it give true until the
    // count is reset.
    return ++consecutiveDecodeFailures_ >= 3;
}

// Called without lock_. Repeated failure takes precedence, so one failed unit never queues both
// kinds of work.
void GameStreamVideoDecoder::afterFailedUnit(bool repeated, const std::string& sentence,
                                             std::optional<std::uint64_t> recovery) {
    if (repeated) {
        receiveQueue_->async([self = shared_from_this(), sentence] { self->scheduleRepeatedDecodeFailure(sentence); });
    } else if (recovery) {
        receiveQueue_->async([self = shared_from_this(), chain = *recovery] { self->scheduleRecovery(chain); });
    }
}

void GameStreamVideoDecoder::answer(GameStreamVideoReply reply, GameStreamVideoResult result) const {
    if (!reply) return;
    platform_.postToMain(
        [reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
}

void GameStreamVideoDecoder::scheduleTextureNotification() {
    // Holds only a weak reference, so a notification still waiting on the main thread does not
    // keep the decoder alive.
    platform_.postToMain([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        bool first = false;
        {
            std::scoped_lock lock(self->lock_);
            // Cleared before the engine is told, so an image published from here on posts a
            // notification of its own.
            self->textureNotificationPending_ = false;
            // The decoder may have been stopped between posting and running.
            if (!self->acceptingLocked()) return;
            first = !std::exchange(self->firstFrameEventSent_, true);
        }
        // Both callbacks run after the lock is released, so they may call back into the decoder;
        // the first-frame event follows the first texture notification.
        self->notifyTexture_();
        if (first) self->notifyEvent_("firstFrameRendered", {});
    });
}

}  // namespace lumaris::program
