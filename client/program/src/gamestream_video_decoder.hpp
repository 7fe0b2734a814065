#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/value.hpp"
#include "gamestream_pixel_buffer_texture.hpp"
#include "gamestream_recovery_work_guard.hpp"
#include "gamestream_video_codec.hpp"
#include "gamestream_video_error.hpp"
#include "gamestream_video_platform.hpp"
#include "gamestream_video_session.hpp"

namespace lumaris::program {

// One access unit on its way in: Annex-B bytes kept alive by `owner`, and what the sender says
// of them.
struct GameStreamVideoUnit {
    std::span<const std::uint8_t> data;
    std::shared_ptr<const void> owner;
    GameStreamVideoCodec codec = GameStreamVideoCodec::h264;
    std::int64_t frameIndex = 0;
    bool isKeyframe = false;
    bool display = true;
};

// A finished unit's telemetry map, or why it failed.
using GameStreamVideoResult = std::expected<engine::ValueMap, GameStreamVideoError>;
using GameStreamVideoReply = std::function<void(GameStreamVideoResult result)>;

// Decodes one GameStream video stream into a texture. It admits at most 8 units and 32 MiB at a
// time, keeps one decompression session (replaced when a keyframe brings other parameter sets),
// waits for a keyframe after any unit of the current reference chain that gave no image,
// publishes only images newer than the last one shown, and answers every unit exactly once, on
// the main thread. Admission and stop may be called from the main thread; decoding runs on the
// decoder's serial queue and outputs arrive on the session's thread.
class GameStreamVideoDecoder : public std::enable_shared_from_this<GameStreamVideoDecoder> {
public:
    // Both run on the main thread, and only while the decoder has not been stopped.
    using NotifyTexture = std::function<void()>;
    using NotifyEvent = std::function<void(std::string name, engine::Value arguments)>;

    static constexpr std::size_t kMaxOutstandingUnits = 8;
    static constexpr std::size_t kMaxOutstandingBytes = 33'554'432;

    static std::shared_ptr<GameStreamVideoDecoder> make(std::shared_ptr<GameStreamPixelBufferTexture> texture,
                                                        std::int32_t fps, NotifyTexture notifyTexture,
                                                        NotifyEvent notifyEvent, GameStreamVideoPlatform platform);
    ~GameStreamVideoDecoder();
    GameStreamVideoDecoder(const GameStreamVideoDecoder&) = delete;
    GameStreamVideoDecoder& operator=(const GameStreamVideoDecoder&) = delete;

    // Refusals are answered at once (still through the main thread); admitted units later. A
    // unit without reply is dropped when refused.
    void admit(GameStreamVideoUnit unit, GameStreamVideoReply reply);
    // Answers every outstanding unit, clears the texture, stops the native receiver and retires
    // the session. Idempotent.
    void stop();

    // The native receiver: the decoder starts at most one, polls it for frames on its receive
    // queue and reports progress as "nativeVideoProgress" events. The methods run on the main
    // thread with the channel's arguments; answers reach the main thread.
    using NativeAnswer = std::function<void(std::expected<engine::Value, GameStreamVideoError>)>;
    void startNative(const engine::ValueMap& arguments, NativeAnswer answer);
    void nativeCommand(const engine::Value& token, engine::ValueMap command, NativeAnswer answer);
    void snapshot(const engine::Value& token, NativeAnswer answer);
    std::expected<engine::Value, GameStreamVideoError> updateFrameRate(const engine::Value& token,
                                                                       const engine::Value& fps);
    std::expected<engine::Value, GameStreamVideoError> stopNative(const engine::Value& token);
    bool receiverRequested() const;

private:
    struct Submission {
        GameStreamVideoUnit unit;
        std::uint64_t acceptedAtNs = 0;
        GameStreamVideoReply reply;
        std::uint64_t decodeStartedAtNs = 0;
        std::uint64_t sessionSerial = 0;
        std::uint64_t referenceChain = 0;
    };

    GameStreamVideoDecoder(std::shared_ptr<GameStreamPixelBufferTexture> texture, std::int32_t fps,
                           NotifyTexture notifyTexture, NotifyEvent notifyEvent, GameStreamVideoPlatform platform);

    // Whether units may still be taken and finished with results.
    bool acceptingLocked() const { return active_ && !failed_; }
    bool admittingLocked() const { return active_ && !failed_ && !receiverStopped_; }
    std::size_t outstandingBytesLocked() const;

    // On the decoder queue.
    void decode(std::uint64_t id);
    std::expected<void, std::string> ensureDecoder(GameStreamVideoCodec codec,
                                                   const std::vector<std::vector<std::uint8_t>>& parameterSets);
    std::unique_ptr<GameStreamVideoSession> makeSession(GameStreamVideoCodec codec,
                                                        std::shared_ptr<const platform::VideoFormatDescription> format,
                                                        std::int32_t& status);
    void retireSession();

    // On any thread; the unit is finished when it is still outstanding (and, with a serial, still
    // in that session).
    void finishDecoded(std::uint64_t id, std::optional<std::uint64_t> sessionSerial, std::int32_t status,
                       std::shared_ptr<const platform::PixelBuffer> image);
    void finishError(std::uint64_t id, std::string sentence);
    void answer(GameStreamVideoReply reply, GameStreamVideoResult result) const;
    // A unit of the current chain that gave no image: asks the receiver for a key frame once per
    // chain. Answers the chain to recover, if any.
    std::optional<std::uint64_t> requestRecoveryLocked();
    // Counts a failure of a native unit of the current chain; true once three came in a row.
    bool recordDecodeFailureLocked(const Submission& submission);
    // After the unit's answer: the third failure in a row fails the native path, else a recovery.
    void afterFailedUnit(bool repeated, const std::string& sentence, std::optional<std::uint64_t> recovery);
    void scheduleTextureNotification();

    // On the receive queue.
    void pollNativeReceiver(std::uint64_t pollGeneration);
    bool enforceDecodeDeadline(std::uint64_t nowNs);
    bool enforceRecoveryWork(const engine::ValueMap& snapshot, std::uint64_t nowNs);
    // With a chain, only while that chain still waits for the recovery asked for it.
    void failNative(std::string sentence, std::optional<std::uint64_t> chain = std::nullopt);
    void scheduleRecovery(std::uint64_t chain);
    void scheduleRepeatedDecodeFailure(std::string sentence);
    void stopReceiverOnIngress();
    bool admitNativeFrame(LumarisGsReceivedVideoFrame* frame, GameStreamVideoCodec codec);
    void answerNative(NativeAnswer answer, std::expected<engine::Value, GameStreamVideoError> result) const;
    // Any thread.
    void emitProgress();
    std::optional<engine::ValueMap> progressTelemetryLocked() const;
    bool tokenMatchesLocked(const std::string& token) const { return receiverToken_ && *receiverToken_ == token; }

    const std::shared_ptr<GameStreamPixelBufferTexture> texture_;
    const GameStreamVideoPlatform platform_;
    const std::shared_ptr<platform::SerialQueue> decoderQueue_;
    const std::shared_ptr<platform::SerialQueue> receiveQueue_;
    const NotifyTexture notifyTexture_;
    const NotifyEvent notifyEvent_;

    mutable std::mutex lock_;
    bool active_ = true;
    std::int32_t fps_;
    std::uint64_t nextSubmission_ = 1;
    std::map<std::uint64_t, Submission> submissions_;
    std::int64_t framesRendered_ = 0;
    std::int64_t framesDecoded_ = 0;
    std::int64_t lateOutputDrops_ = 0;
    std::int64_t backpressureRejections_ = 0;
    std::int64_t deviceRecoveries_ = 0;
    bool textureNotificationPending_ = false;
    bool firstFrameEventSent_ = false;
    std::optional<std::uint32_t> lastPublishedFrameIndex_;
    bool needsKeyframe_ = true;
    std::uint64_t referenceChain_ = 0;
    std::optional<std::string> failed_;
    bool recoveryRequested_ = false;
    int consecutiveDecodeFailures_ = 0;
    std::optional<engine::ValueMap> latestTelemetry_;
    std::shared_ptr<const GameStreamVideoReceiverBridge> bridge_;
    bool receiverRequested_ = false;
    std::optional<std::string> receiverToken_;
    std::uint64_t receiverHandle_ = 0;
    std::optional<GameStreamVideoCodec> receiverCodec_;
    bool receiverStopped_ = false;
    engine::ValueMap lastReceiverSnapshot_;
    bool progressPending_ = false;

    // Receive queue only: a tick of an older generation ends without effect.
    std::uint64_t pollGeneration_ = 0;
    std::uint64_t lastProgressAtNs_ = 0;
    GameStreamRecoveryWorkGuard recoveryWork_;

    // Decoder queue only (and the destructor).
    std::unique_ptr<GameStreamVideoSession> session_;
    std::uint64_t nextSessionSerial_ = 1;
};

}  // namespace lumaris::program
