/*
 * Turns the native decoder's replies into telemetry records. parse() settles the frame index
 * first, then reads the other fields through one TelemetryReader, and touches the parser's own
 * members only once no read has failed. backpressure() makes a record without a reply, carrying
 * counters and surface state over from the last one. Both methods write the last record and the
 * highest rejection count, so each result depends on the calls made before it.
 */
#include "gamestream/gamestream_video_telemetry.hpp"

namespace lumaris::app {
namespace {

constexpr std::int64_t kMaxFrameIndex = 0xFFFF'FFFF;

GameStreamError invalid(const char* what) {
    return GameStreamError::state(QStringLiteral("Native decoder returned invalid %1").arg(QLatin1String(what)));
}

GameStreamError invalidTelemetry(const char* key) {
    return GameStreamError::state(
        QStringLiteral("Native decoder returned invalid %1 telemetry").arg(QLatin1String(key)));
}

// Absent or null counts as missing.
bool isMissing(const engine::Value& reply, const char* key) {
    const auto* value = reply.find(key);
    return value == nullptr || value->isNull();
}

std::optional<std::int64_t> nonNegative(const engine::Value& value) {
    const auto integer = value.asInt64();
    if (!integer || *integer < 0) return std::nullopt;
    return integer;
}

// Reads fields in the order of the checks and keeps the first failure; after one, every read
// answers a placeholder.
class TelemetryReader {
public:
    explicit TelemetryReader(const engine::Value& reply) : reply_(reply) {}

    std::int64_t counter(const char* key) {
        // Stops a later bad field from replacing the first failure. The 0 is only a placeholder,
        // as parse() drops all values once a failure is set.
        if (failure) return 0;
        const auto value = nonNegative(reply_.get(key));
        if (!value) failure = invalidTelemetry(key);
        return value.value_or(0);
    }
    // Absent or null is `fallback`.
    std::int64_t counter(const char* key, std::int64_t fallback) {
        // The fallback covers a missing field only. A field that is present but negative or not an
        // integer still goes through the strict read and fails the reply.
        return isMissing(reply_, key) ? fallback : counter(key);
    }
    bool flag(const char* key) {
        if (failure) return false;
        const auto value = reply_.get(key).asBool();
        if (!value) failure = invalidTelemetry(key);
        return value.value_or(false);
    }
    std::optional<GameStreamVideoOutputSize> outputSize() {
        // The size is optional as a pair: it is skipped only when both fields are missing. With
        // just one missing, the reads below still run and both values must be positive.
        if (failure || (isMissing(reply_, "outputWidth") && isMissing(reply_, "outputHeight"))) return std::nullopt;
        const auto width = reply_.get("outputWidth").asInt64();
        const auto height = reply_.get("outputHeight").asInt64();
        if (!width || !height || *width <= 0 || *height <= 0) {
            failure = invalid("output dimensions");
            return std::nullopt;
        }
        return GameStreamVideoOutputSize{*width, *height};
    }
    // Frame index and latency of the last texture pull: both negative or both not.
    std::pair<std::int64_t, std::int64_t> texturePull() {
        if (failure) return {-1, -1};
        const auto frame = reply_.get("texturePullFrameIndex").asInt64();
        const auto latency = reply_.get("publishToTexturePullUs").asInt64();
        // The signs must agree: frame -1 with latency -1 passes and means no pull, while frame -1
        // with latency 250 is refused.
        if (!frame || !latency || ((*frame < 0) != (*latency < 0))) {
            failure = invalid("texture-pull telemetry");
            return {-1, -1};
        }
        return {*frame, *latency};
    }
    void fail(const QString& message) {
        // Keeps an earlier failure, so parse() can run its cross-checks on placeholder values
        // without hiding the error that came first.
        if (!failure) failure = GameStreamError::state(message);
    }

    std::optional<GameStreamError> failure;

private:
    // Not owned, so the reply must outlive the reader; in parse() the reader is a local and the
    // reply is the caller's argument.
    const engine::Value& reply_;
};

}  // namespace

std::expected<GameStreamVideoSubmitResult, GameStreamError> GameStreamVideoTelemetryParser::parse(
    const engine::Value& reply, std::int64_t channelRoundTripUs, std::optional<std::int64_t> expectedFrameIndex) {
    if (!reply.isMap()) return std::unexpected(invalid("frame telemetry"));
    const auto frameIndex = nonNegative(reply.get("frameIndex"));
    if (!frameIndex) return std::unexpected(invalidTelemetry("frameIndex"));
    // The index must fit in 32 bits even when the caller expects no particular frame. With 7
    // expected and 8 reported, the message says that frame 8 was completed while 7 was submitted.
    if (*frameIndex > kMaxFrameIndex || (expectedFrameIndex && *expectedFrameIndex != *frameIndex)) {
        return std::unexpected(GameStreamError::state(
            QStringLiteral("Native decoder completed frame %1 while %2 was submitted")
                .arg(*frameIndex)
                .arg(expectedFrameIndex ? QString::number(*expectedFrameIndex) : QStringLiteral("no frame"))));
    }
    // The order of the reads below decides which error is reported when several fields are bad, so
    // moving a line can change the message.
    TelemetryReader read(reply);
    const bool framePublished = read.flag("framePublished");
    const auto size = read.outputSize();
    const auto [pullFrame, pullLatency] = read.texturePull();
    const std::int64_t pullCount = read.counter("texturePullCount");
    // An equal count is fine and means no further pull. After an earlier failure the count is the
    // placeholder 0 and may fall below the last one, but fail() then leaves the first error in
    // place.
    if (pullCount < lastTexturePullCount_)
        read.fail(QStringLiteral("Native decoder texture-pull counter moved backwards"));
    const std::int64_t backpressure = read.counter("backpressureRejections");
    const std::int64_t pending = read.counter("pendingInputUnits", 0);
    // A reply without an outstanding depth takes the pending depth, so it passes the check below.
    // With 3 pending, a missing value becomes 3, while a reported 2 fails.
    const std::int64_t outstanding = read.counter("nativeOutstandingUnits", pending);
    if (outstanding < pending) {
        read.fail(QStringLiteral("Native decoder outstanding depth is smaller than its pending input depth"));
    }
    // Read for validation only: the value is not stored, but a reply with a malformed count is
    // still refused. The same goes for publishNotifyUs below.
    read.counter("encodedBytes");
    const std::int64_t decodedBytes = read.counter("decodedBytes");
    const std::int64_t inputCopyUs = read.counter("inputCopyUs");
    const std::int64_t queueUs = read.counter("queueUs");
    const std::int64_t decodeUs = read.counter("decodeUs");
    read.counter("publishNotifyUs");
    const std::int64_t nativeTotalUs = read.counter("nativeTotalUs");
    const std::int64_t completionDispatchUs = read.counter("completionDispatchUs");
    const std::int64_t lateOutputDrops = read.counter("lateOutputDrops", 0);
    const std::int64_t framesRendered = read.counter("framesRendered", 0);
    const bool gpuSurface = read.flag("gpuSurface");
    const std::int64_t gpuSurfaceBytes = read.counter("gpuSurfaceBytes");
    const bool cpuFallback = read.flag("cpuFallback");
    const bool requiresKeyframe = read.flag("requiresKeyframe");
    const std::int64_t deviceRecoveries = read.counter("deviceRecoveries");
    // No member has changed up to this point, so a refused reply leaves the counters and the last
    // record as they were for the next call.
    if (read.failure) return std::unexpected(*read.failure);

    // A pull is new only when it names a frame and the count has grown. After a last count of 4, a
    // reply with count 5 and latency 250 reports 250, and the next reply with count 5 reports no
    // latency. If the count grows while the frame is negative, the stored count stays behind, so a
    // later reply can still report that pull.
    const bool newPull = pullFrame >= 0 && pullCount > lastTexturePullCount_;
    if (newPull) lastTexturePullCount_ = pullCount;
    // The count also rises in backpressure(), so the decoder's own figure may be lower; the
    // maximum keeps the reported value from falling.
    highestBackpressure_ = std::max(highestBackpressure_, backpressure);
    last_ = GameStreamVideoTelemetry{
        .frameIndex = *frameIndex,
        .framePublished = framePublished,
        .decodedBytes = decodedBytes,
        .inputCopyUs = inputCopyUs,
        .queueUs = queueUs,
        .decodeUs = decodeUs,
        .nativeTotalUs = nativeTotalUs,
        .completionDispatchUs = completionDispatchUs,
        .channelRoundTripUs = channelRoundTripUs,
        .publishToTexturePullUs = newPull ? std::optional(pullLatency) : std::nullopt,
        .texturePullCount = pullCount,
        .backpressureRejections = highestBackpressure_,
        .lateOutputDrops = lateOutputDrops,
        .framesRendered = framesRendered,
        .pendingInputUnits = pending,
        .nativeOutstandingUnits = outstanding,
        .gpuSurface = gpuSurface,
        .gpuSurfaceBytes = gpuSurfaceBytes,
        .cpuFallback = cpuFallback,
        .requiresKeyframe = requiresKeyframe,
        .deviceRecoveries = deviceRecoveries,
    };
    return GameStreamVideoSubmitResult{*last_, size};
}

GameStreamVideoSubmitResult GameStreamVideoTelemetryParser::backpressure(std::int64_t frameIndex,
                                                                         std::int64_t elapsedUs) {
    // Before any accepted reply there is nothing to carry over, so a default record is used: all
    // counters 0 and the surface taken to be on the GPU.
    const GameStreamVideoTelemetry previous = last_.value_or(GameStreamVideoTelemetry{.gpuSurface = true});
    // With a highest count of 2 this gives 3, and a later reply that still says 2 is reported as
    // 3.
    highestBackpressure_ = std::max(highestBackpressure_, previous.backpressureRejections) + 1;
    // Fields not named here, such as the decoded bytes, the copy, queue and decode times and the
    // pull latency, fall back to their defaults, since this frame was not decoded. The elapsed
    // time serves as both the native total and the round trip.
    last_ = GameStreamVideoTelemetry{
        .frameIndex = frameIndex,
        .framePublished = false,
        .nativeTotalUs = elapsedUs,
        .channelRoundTripUs = elapsedUs,
        .texturePullCount = previous.texturePullCount,
        .backpressureRejections = highestBackpressure_,
        .lateOutputDrops = previous.lateOutputDrops,
        .framesRendered = previous.framesRendered,
        .pendingInputUnits = previous.pendingInputUnits,
        .nativeOutstandingUnits = last_ ? previous.nativeOutstandingUnits : previous.pendingInputUnits,
        .gpuSurface = previous.gpuSurface,
        .gpuSurfaceBytes = previous.gpuSurfaceBytes,
        .cpuFallback = previous.cpuFallback,
        .requiresKeyframe = true,
        .deviceRecoveries = previous.deviceRecoveries,
    };
    return {*last_, std::nullopt};
}

}  // namespace lumaris::app
