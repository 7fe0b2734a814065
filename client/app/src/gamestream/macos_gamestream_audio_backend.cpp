/*
 * Plays Opus packets by sending them over a method channel to a native player and checking each
 * reply before it is used. initialize has to succeed first; it sends the fixed format and requires
 * the same format back. After that, submit passes on one packet per call and turns the reply into
 * a result. A failed initialization and dispose both end in releaseNativePlayer. initialized_ says
 * whether packets are accepted, while nativeInitialized_ says whether a native player still has to
 * be released.
 */
#include "gamestream/macos_gamestream_audio_backend.hpp"

namespace lumaris::app {
namespace {

// These values are sent by initializeArguments and demanded back by checkInitialized, so a change
// here must be matched by the native player or initialization fails.
constexpr std::int64_t kSampleRate = 48'000;
constexpr std::int64_t kChannels = 2;
constexpr std::int64_t kFrameSamples = 960;

GameStreamError callFailure(const std::string& method, const engine::MethodResult& result) {
    return GameStreamError::state(
        QString::fromStdString(result.failureText(method, MacOSGameStreamAudioBackend::kChannelName)));
}

GameStreamError disposedError() {
    return GameStreamError::state(QStringLiteral("GameStream audio backend was disposed"));
}

bool isNonNegativeInteger(const engine::Value& value) {
    const auto integer = value.asInt64();
    return integer && *integer >= 0;
}

// Built outside the coroutines: g++ 12 cannot keep such brace lists in a coroutine frame.
engine::Value initializeArguments() {
    return engine::ValueMap{{"sampleRate", kSampleRate},
                            {"channels", kChannels},
                            {"frameSamples", kFrameSamples},
                            {"maxQueuedPackets", MacOSGameStreamAudioBackend::kMaxQueuedPackets}};
}

engine::Value submitArguments(std::vector<std::uint8_t> packet) {
    return engine::ValueMap{{"data", engine::ByteList(std::move(packet))}};
}

std::expected<void, GameStreamError> checkInitialized(const engine::MethodResult& result) {
    if (!result.isSuccess()) return std::unexpected(callFailure("initialize", result));
    const auto& reply = result.value();
    if (!reply.isMap()) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("macOS audio backend returned invalid metadata")));
    }
    // An empty optional is unequal to any number, so a field that does not read as an integer is
    // rejected by the same comparison as a wrong one. A reply with sampleRate 44100 fails at the
    // first test.
    if (reply.get("sampleRate").asInt64() != kSampleRate || reply.get("channels").asInt64() != kChannels ||
        reply.get("frameSamples").asInt64() != kFrameSamples ||
        reply.get("maxQueuedPackets").asInt64() != MacOSGameStreamAudioBackend::kMaxQueuedPackets) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("macOS audio backend initialized an incompatible Opus format")));
    }
    // The buffer size was not part of the request, so there is nothing to compare it with and only
    // a lower bound is checked: 0 is refused, 1 passes.
    const auto bufferFrames = reply.get("outputBufferFrames").asInt64();
    if (!bufferFrames || *bufferFrames < 1) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("macOS audio backend returned an invalid output buffer")));
    }
    return {};
}

std::expected<GameStreamAudioSubmitResult, GameStreamError> readTelemetry(const engine::MethodResult& result) {
    if (!result.isSuccess()) return std::unexpected(callFailure("submit", result));
    const auto& reply = result.value();
    if (!reply.isMap()) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("macOS audio backend returned invalid telemetry")));
    }
    const auto dropped = reply.get("droppedOlderPacket");
    if (!dropped.isBool()) {
        return std::unexpected(
            GameStreamError::format(QStringLiteral("macOS audio backend returned invalid queue telemetry")));
    }
    // The four counters are checked but not handed on. One that is negative or not an integer
    // fails the whole submit, and the error names its key; zero passes.
    for (const char* key : {"overflowPackets", "playedPackets", "queuedPackets", "outputResyncs"}) {
        if (!isNonNegativeInteger(reply.get(key))) {
            return std::unexpected(GameStreamError::format(
                QStringLiteral("macOS audio backend returned invalid %1 telemetry").arg(QLatin1String(key))));
        }
    }
    return GameStreamAudioSubmitResult{*dropped.asBool()};
}

}  // namespace

std::shared_ptr<MacOSGameStreamAudioBackend> MacOSGameStreamAudioBackend::create(engine::BinaryMessenger messenger) {
    return std::shared_ptr<MacOSGameStreamAudioBackend>(new MacOSGameStreamAudioBackend(std::move(messenger)));
}

MacOSGameStreamAudioBackend::MacOSGameStreamAudioBackend(engine::BinaryMessenger messenger)
    : channel_(kChannelName, std::move(messenger)) {}

QCoro::Task<std::expected<void, GameStreamError>> MacOSGameStreamAudioBackend::initialize() {
    if (disposed_) co_return std::unexpected(disposedError());
    if (initialized_) {
        co_return std::unexpected(
            GameStreamError::state(QStringLiteral("GameStream audio backend was already initialized")));
    }
    // A dispose that runs during this wait finds nativeInitialized_ still false and sends nothing,
    // so the cleanup for that case falls to the code after the reply.
    const auto reply = co_await channel_.invoke("initialize", initializeArguments());
    // An error reply means the program kept no player.
    if (reply.isSuccess()) nativeInitialized_ = true;
    // A dispose while the program was starting its player must not leave that player running.
    const auto checked = disposed_ ? std::unexpected(disposedError()) : checkInitialized(reply);
    // nativeInitialized_ was set before the checks, so a player that started but answered wrongly
    // is released here. The outcome of that release is dropped in favour of the first error.
    if (!checked) {
        co_await releaseNativePlayer();
        co_return checked;
    }
    initialized_ = true;
    co_return {};
}

QCoro::Task<std::expected<GameStreamAudioSubmitResult, GameStreamError>> MacOSGameStreamAudioBackend::submit(
    std::vector<std::uint8_t> packet) {
    if (!initialized_ || disposed_) {
        co_return std::unexpected(GameStreamError::state(QStringLiteral("GameStream audio backend is not ready")));
    }
    if (packet.empty() || packet.size() > kMaxPacketBytes) {
        co_return std::unexpected(GameStreamError::argument(QStringLiteral("opusPacket"),
                                                            QStringLiteral("must contain at most 16384 bytes"),
                                                            QString::number(packet.size())));
    }
    const auto reply = co_await channel_.invoke("submit", submitArguments(std::move(packet)));
    co_return readTelemetry(reply);
}

QCoro::Task<std::expected<void, GameStreamError>> MacOSGameStreamAudioBackend::dispose() {
    disposed_ = true;
    initialized_ = false;
    co_return co_await releaseNativePlayer();
}

QCoro::Task<std::expected<void, GameStreamError>> MacOSGameStreamAudioBackend::releaseNativePlayer() {
    if (!nativeInitialized_) co_return {};
    // release_ is stored before runRelease starts, because that coroutine compares it with its own
    // argument once the reply is in.
    if (!release_) {
        release_ = std::make_shared<Release>();
        runRelease(shared_from_this(), release_);
    }
    co_return co_await Release::wait(release_);
}

std::expected<void, GameStreamError> MacOSGameStreamAudioBackend::releaseOutcome(const engine::MethodResult& reply) {
    if (!reply.isSuccess()) return std::unexpected(callFailure("dispose", reply));
    return {};
}

QCoro::Task<> MacOSGameStreamAudioBackend::runRelease(std::shared_ptr<MacOSGameStreamAudioBackend> self,
                                                      std::shared_ptr<Release> release) {
    const auto reply = co_await self->channel_.invoke("dispose");
    // After a failed reply nativeInitialized_ stays true and release_ is cleared, so a later
    // dispose sends the call again. Both fields change before settle, so the waiting callers find
    // them up to date.
    if (reply.isSuccess()) self->nativeInitialized_ = false;
    if (self->release_ == release) self->release_.reset();
    release->settle(releaseOutcome(reply));
}

}  // namespace lumaris::app
