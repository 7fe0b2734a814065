/*
 * Drives a native video decoder over a method channel. initialize checks its arguments, installs
 * the event handler, asks for a decoder and reads the surface from the reply; submit then sends
 * one frame per call and turns the reply and its round-trip time into telemetry. Errors that
 * follow the native initialize call go through failInitialization, so that a decoder already made
 * is released. initialized_ gates frames and events, while nativeInitialized_ records that a
 * decoder is held and stays set until a release succeeds.
 */
#include "gamestream/method_channel_gamestream_video_backend.hpp"

#include <chrono>

namespace lumaris::app {
namespace {

// The highest unsigned 32-bit value, 4294967295, held in a signed 64-bit type so that
// isDrainedIndex can compare it with values that may also be -1.
constexpr std::int64_t kMaxBackendFrameIndex = 0xFFFF'FFFF;

GameStreamError videoCallFailure(const std::string& method, const engine::MethodResult& result) {
    return GameStreamError::state(
        QString::fromStdString(result.failureText(method, MethodChannelGameStreamVideoBackend::kChannelName)));
}

GameStreamError videoDisposedError() {
    return GameStreamError::state(QStringLiteral("GameStream video backend was disposed"));
}

GameStreamError fpsError(int fps) {
    return GameStreamError::argument(QStringLiteral("fps"), QStringLiteral("must be between 1 and 240"),
                                     QString::number(fps));
}

// Built outside the coroutines: g++ 12 cannot keep such brace lists in a coroutine frame.
engine::Value initializeArguments(int width, int height, int fps) {
    return engine::ValueMap{{"width", width}, {"height", height}, {"fps", fps}};
}

engine::Value submitArguments(const GsVideoFrame& frame, int fps, bool display) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data.constData());
    return engine::ValueMap{{"data", engine::ByteList(bytes, bytes + frame.data.size())},
                            {"codec", wireName(frame.codec).toStdString()},
                            {"frameIndex", std::int64_t{frame.frameIndex}},
                            {"timestamp", std::int64_t{frame.timestamp}},
                            {"isKeyframe", frame.isKeyframe},
                            {"fps", fps},
                            {"display", display}};
}

std::expected<GameStreamVideoSurface, GameStreamError> readSurface(const engine::Value& reply) {
    if (!reply.isMap()) {
        return std::unexpected(
            GameStreamError::state(QStringLiteral("Native decoder returned an invalid surface response")));
    }
    const auto textureId = reply.get("textureId").asInt64();
    const auto width = reply.get("width").asInt64();
    const auto height = reply.get("height").asInt64();
    const auto* codecs = reply.get("codecs").asList();
    const engine::Value& dynamic = reply.get("dynamicResolutionSupported");
    // The three numbers and the codec list are required, while the two flags fall back to false. A
    // null dynamicResolutionSupported is accepted but a number there is refused;
    // nativeReceiverSupported counts as false unless it is the boolean true.
    if (!textureId || !width || !height || codecs == nullptr || !(dynamic.isNull() || dynamic.isBool())) {
        return std::unexpected(GameStreamError::state(QStringLiteral("Native decoder surface metadata is incomplete")));
    }
    std::vector<GsVideoCodec> supported;
    // One codec name that cannot be parsed fails the whole surface rather than being skipped. An
    // empty list passes this loop and goes on to GameStreamVideoSurface::create.
    for (const engine::Value& name : *codecs) {
        const auto* text = name.asString();
        if (text == nullptr) {
            return std::unexpected(
                GameStreamError::state(QStringLiteral("Native decoder returned an invalid codec name")));
        }
        const auto codec = parseGsVideoCodecWireValue(QString::fromStdString(*text));
        if (!codec) return std::unexpected(codec.error());
        supported.push_back(*codec);
    }
    return GameStreamVideoSurface::create(*textureId, *width, *height, std::move(supported),
                                          dynamic.asBool().value_or(false),
                                          reply.get("nativeReceiverSupported").asBool() == true);
}

// Accepts -1 to 4294967295, both ends included; -2, 4294967296 and values that are not integers
// fail.
bool isDrainedIndex(const engine::Value& value) {
    const auto index = value.asInt64();
    return index && *index >= -1 && *index <= kMaxBackendFrameIndex;
}

engine::MethodResult eventError(const char* message) {
    return engine::MethodResult::error({"invalid_event", message, {}});
}

}  // namespace

std::shared_ptr<MethodChannelGameStreamVideoBackend> MethodChannelGameStreamVideoBackend::create(
    engine::BinaryMessenger messenger, std::function<void()> onFirstFrameRendered) {
    return std::shared_ptr<MethodChannelGameStreamVideoBackend>(
        new MethodChannelGameStreamVideoBackend(std::move(messenger), std::move(onFirstFrameRendered)));
}

MethodChannelGameStreamVideoBackend::MethodChannelGameStreamVideoBackend(engine::BinaryMessenger messenger,
                                                                         std::function<void()> onFirstFrameRendered)
    : channel_(kChannelName, std::move(messenger)), onFirstFrameRendered_(std::move(onFirstFrameRendered)) {}

QCoro::Task<std::expected<GameStreamVideoSurface, GameStreamError>> MethodChannelGameStreamVideoBackend::initialize(
    int width, int height, int fps) {
    if (disposed_) co_return std::unexpected(videoDisposedError());
    if (initialized_) {
        co_return std::unexpected(
            GameStreamError::state(QStringLiteral("GameStream video backend was already initialized")));
    }
    if (width <= 0 || height <= 0) {
        co_return std::unexpected(GameStreamError{GameStreamErrorKind::Argument,
                                                  QStringLiteral("Decoder surface dimensions must be positive")});
    }
    if (fps < 1 || fps > kMaxFps) co_return std::unexpected(fpsError(fps));
    const auto self = shared_from_this();
    fps_ = fps;
    // The handler holds a weak pointer, since a shared one would let the handler keep its own
    // back-end alive. An event that arrives after the back-end is gone is answered with success
    // and otherwise ignored.
    channel_.setMethodCallHandler([weak = weak_from_this()](engine::MethodCall call, engine::MethodReply reply) {
        const auto backend = weak.lock();
        const auto result = backend ? backend->handleNativeEvent(call) : engine::MethodResult::success();
        if (const auto* error = result.errorReply()) return reply.error(error->code, error->message, error->details);
        if (result.isNotImplemented()) return reply.notImplemented();
        reply.success(result.value());
    });
    const auto reply = co_await channel_.invoke("initialize", initializeArguments(width, height, fps));
    // An error reply means the program kept no decoder.
    if (!reply.isSuccess()) co_return co_await failInitialization(videoCallFailure("initialize", reply));
    // Has to be set before the checks below, because releaseNativeDecoder does nothing while it is
    // false.
    nativeInitialized_ = true;
    // A dispose while the program was making its decoder must not leave that decoder running.
    if (disposed_) co_return co_await failInitialization(videoDisposedError());
    auto surface = readSurface(reply.value());
    if (!surface) co_return co_await failInitialization(surface.error());
    initialized_ = true;
    co_return surface;
}

// After an error reply there is no decoder to give back and the release returns at once; otherwise
// the caller waits for it. The outcome of the release is dropped, so that the first error is the
// one reported.
QCoro::Task<std::expected<GameStreamVideoSurface, GameStreamError>>
MethodChannelGameStreamVideoBackend::failInitialization(GameStreamError error) {
    co_await releaseNativeDecoder();
    co_return std::unexpected(std::move(error));
}

QCoro::Task<std::expected<GameStreamVideoSubmitResult, GameStreamError>> MethodChannelGameStreamVideoBackend::submit(
    GsVideoFrame frame, bool display) {
    if (!initialized_ || disposed_) {
        co_return std::unexpected(GameStreamError::state(QStringLiteral("GameStream video backend is not ready")));
    }
    if (frame.data.isEmpty()) {
        co_return std::unexpected(
            GameStreamError::argument(QStringLiteral("frame.data"), QStringLiteral("must not be empty")));
    }
    const auto self = shared_from_this();
    // steady_clock does not jump when the system time is changed, so the difference cannot be
    // negative. It spans the whole round trip, building the arguments included, in whole
    // microseconds: 2.5 ms gives 2500.
    const auto started = std::chrono::steady_clock::now();
    const auto reply = co_await channel_.invoke("submit", submitArguments(frame, fps_, display));
    const auto elapsedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    if (reply.isSuccess()) co_return telemetry_.parse(reply.value(), elapsedUs, std::int64_t{frame.frameIndex});
    // This one error code leads to a normal result, so it has to be caught before the general
    // failure return; other codes end the submit with a state error.
    if (const auto* error = reply.errorReply(); error != nullptr && error->code == "decoder_backpressure") {
        co_return telemetry_.backpressure(frame.frameIndex, elapsedUs);
    }
    co_return std::unexpected(videoCallFailure("submit", reply));
}

std::expected<void, GameStreamError> MethodChannelGameStreamVideoBackend::updateFrameRate(int fps) {
    if (fps < 1 || fps > kMaxFps) return std::unexpected(fpsError(fps));
    // A valid rate given before initialization or after disposal is accepted but not stored. The
    // range check comes first in every state: 240 passes, 241 is refused.
    if (initialized_ && !disposed_) fps_ = fps;
    return {};
}

QCoro::Task<std::expected<void, GameStreamError>> MethodChannelGameStreamVideoBackend::dispose() {
    // Flags and handler are cleared before the wait, so neither a new frame nor an event gets
    // through while the decoder is closing.
    disposed_ = true;
    initialized_ = false;
    channel_.setMethodCallHandler({});
    co_return co_await releaseNativeDecoder();
}

engine::MethodResult MethodChannelGameStreamVideoBackend::handleNativeEvent(const engine::MethodCall& call) {
    // Events that come before initialize has finished or after dispose are answered with success
    // and have no effect, so the native side gets no error for a mere matter of timing.
    if (!initialized_ || disposed_) return engine::MethodResult::success();
    if (call.method == "firstFrameRendered") {
        // An exception from the callback is swallowed, so that it does not pass into the channel
        // code and the event is still answered.
        try {
            if (onFirstFrameRendered_) onFirstFrameRendered_();
        } catch (...) {
        }
        return engine::MethodResult::success();
    }
    if (call.method == "decoderDrained") {
        if (!call.arguments.isMap()) return eventError("Native decoder drained event is malformed");
        if (!isDrainedIndex(call.arguments.get("frameIndex"))) {
            return eventError("Native decoder drained event has an invalid frameIndex");
        }
        if (!isDrainedIndex(call.arguments.get("keyframeIndex"))) {
            return eventError("Native decoder drained event has an invalid keyframeIndex");
        }
        return engine::MethodResult::success();
    }
    return handleAdditionalNativeEvent(call);
}

engine::MethodResult MethodChannelGameStreamVideoBackend::handleAdditionalNativeEvent(const engine::MethodCall&) {
    return engine::MethodResult::error({"not_implemented", "Unknown GameStream video event", {}});
}

QCoro::Task<std::expected<void, GameStreamError>> MethodChannelGameStreamVideoBackend::releaseNativeDecoder() {
    if (!nativeInitialized_) co_return {};
    // A release in progress is joined, not repeated. The pointer is stored before runRelease
    // starts, because that coroutine compares it with its own argument.
    if (!release_) {
        release_ = std::make_shared<Release>();
        runRelease(shared_from_this(), release_);
    }
    co_return co_await Release::wait(release_);
}

QCoro::Task<> MethodChannelGameStreamVideoBackend::runRelease(std::shared_ptr<MethodChannelGameStreamVideoBackend> self,
                                                              std::shared_ptr<Release> release) {
    const auto reply = co_await self->channel_.invoke("dispose");
    // After a failure the flag stays set and release_ is emptied, so the next dispose tries again,
    // whereas the callers already waiting get this error.
    if (reply.isSuccess()) self->nativeInitialized_ = false;
    if (self->release_ == release) self->release_.reset();
    release->settle(reply.isSuccess() ? std::expected<void, GameStreamError>{}
                                      : std::unexpected(videoCallFailure("dispose", reply)));
}

}  // namespace lumaris::app
