/*
 * Runs a native video receiver on top of the decoder back-end, with commands sent over the same
 * method channel under time limits. A start makes a random token that goes with each command and
 * is compared in progress events and snapshots, so that data from another receiver does not count.
 * startNativeReceiver has to come before the punch and reflexive-address calls, which give up when
 * there is no token. Progress events end in the three callbacks. After a stop, stopped_ turns away
 * further starts, commands and progress, and dispose stops the receiver before it releases the
 * decoder.
 */
#include "gamestream/method_channel_native_video_backend.hpp"

#include <QUuid>

#include "gamestream/gamestream_async_wait.hpp"

namespace lumaris::app {
namespace {

// 8388608 bytes are 8 MiB (8 x 1024 x 1024), and the 33554432 bytes further down are 32 MiB.
constexpr std::int64_t kNativeReceiveBufferBytes = 8'388'608;
constexpr std::int64_t kNativeMaxPacketsPerFrame = 16'384;
constexpr std::int64_t kNativeMaxBufferedFrames = 3;
constexpr std::int64_t kNativeMaxBufferedVideoBytes = 33'554'432;
constexpr std::int64_t kNativeStunPort = 19'302;

engine::ValueList nativeByteValues(const QByteArray& bytes) {
    engine::ValueList values;
    values.reserve(static_cast<std::size_t>(bytes.size()));
    // char may be signed, so the byte goes through uint8_t first: 0xFF becomes 255, where direct
    // widening could give -1.
    for (const char byte : bytes) values.emplace_back(std::int64_t{static_cast<std::uint8_t>(byte)});
    return values;
}

// Built outside the coroutines: g++ 12 cannot keep such brace lists in a coroutine frame.
engine::Value nativeStartArguments(const QString& token, const GameStreamNativeReceiverStart& start) {
    return engine::ValueMap{
        {"receiverToken", token.toStdString()},
        {"videoKey", nativeByteValues(start.videoKey)},
        {"iv", nativeByteValues(start.iv)},
        {"hostIp", start.hostIp.toStdString()},
        {"hostPort", std::int64_t{start.hostPort}},
        {"sessionId", start.sessionId ? engine::Value(std::int64_t{*start.sessionId}) : engine::Value()},
        {"codec", wireName(start.codec).toStdString()},
        {"receiveBufferBytes", kNativeReceiveBufferBytes},
        {"maxPacketsPerFrame", kNativeMaxPacketsPerFrame},
        {"maxBufferedFrames", kNativeMaxBufferedFrames},
        {"maxBufferedVideoBytes", kNativeMaxBufferedVideoBytes},
    };
}

engine::Value nativeTokenArguments(const QString& token, const engine::ValueMap& values = {}) {
    engine::ValueMap arguments{{"receiverToken", token.toStdString()}};
    for (const auto& [key, value] : values) arguments.set(key, value);
    return arguments;
}

GameStreamError nativeDidNotStart() {
    return GameStreamError::state(QStringLiteral("Native video receiver did not start"));
}

QString nativeCallFailure(const std::string& method, const std::optional<engine::MethodResult>& reply) {
    if (!reply) return QStringLiteral("%1 timed out").arg(QString::fromStdString(method));
    return QString::fromStdString(reply->failureText(method, MethodChannelGameStreamVideoBackend::kChannelName));
}

QString invalidNativeProgress(const GameStreamError& error) {
    return QStringLiteral("Invalid native video progress: ") + error.message;
}

}  // namespace

std::shared_ptr<MethodChannelNativeVideoBackend> MethodChannelNativeVideoBackend::create(
    engine::BinaryMessenger messenger, std::function<void()> onFirstFrameRendered, Clock& clock) {
    return std::shared_ptr<MethodChannelNativeVideoBackend>(
        new MethodChannelNativeVideoBackend(std::move(messenger), std::move(onFirstFrameRendered), clock));
}

MethodChannelNativeVideoBackend::MethodChannelNativeVideoBackend(engine::BinaryMessenger messenger,
                                                                 std::function<void()> onFirstFrameRendered,
                                                                 Clock& clock)
    : MethodChannelGameStreamVideoBackend(std::move(messenger), std::move(onFirstFrameRendered)), clock_(clock) {}

// The callback and this coroutine own the answer object together, so a reply that comes after the
// limit still has a place to go. An empty optional means that the limit passed, while an error
// reply comes back as a value, which lets callers tell the two apart.
QCoro::Task<std::optional<engine::MethodResult>> MethodChannelNativeVideoBackend::invokeWithin(
    std::string method, engine::Value arguments, std::chrono::milliseconds limit) {
    const auto answer = std::make_shared<AsyncResult<std::optional<engine::MethodResult>>>();
    channel().invokeMethod(std::move(method), std::move(arguments),
                           [answer](engine::MethodResult result) { answer->settle(std::move(result)); });
    co_return co_await awaitResultWithin(clock_, answer, limit, std::optional<engine::MethodResult>());
}

QCoro::Task<std::expected<void, GameStreamError>> MethodChannelNativeVideoBackend::startNativeReceiver(
    GameStreamNativeReceiverStart start) {
    if (receiverToken_ || stopped_) {
        co_return std::unexpected(
            GameStreamError::state(QStringLiteral("Native video receiver cannot restart before disposal")));
    }
    const auto self = std::static_pointer_cast<MethodChannelNativeVideoBackend>(shared_from_this());
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Stored before the wait for three reasons: a second start is refused meanwhile, progress
    // events that overtake the reply can be matched, and a stop has a token to send.
    receiverToken_ = token;
    const auto reply = co_await invokeWithin("startNativeReceiver", nativeStartArguments(token, start), kStartLimit);
    std::optional<GameStreamError> failure;
    if (!reply) {
        failure = GameStreamError::timeout(QStringLiteral("startNativeReceiver timed out"));
    } else if (!reply->isSuccess()) {
        failure = GameStreamError::state(nativeCallFailure("startNativeReceiver", reply));
    } else if (reply->value().get("started").asBool() != true || stopped_) {
        failure = nativeDidNotStart();
    }
    if (!failure) co_return {};
    // A timeout does not prove that the receiver failed to start, so a stop is sent after it as
    // well as after the other failures. Its result is dropped, and the error from the start is
    // returned.
    co_await stopNativeReceiver();
    co_return std::unexpected(std::move(*failure));
}

QCoro::Task<std::expected<void, GameStreamError>> MethodChannelNativeVideoBackend::stopNativeReceiver() {
    // Set before the token check, so that a stop without a receiver also rules out a later start,
    // and before the wait, so that commands and progress are refused at once.
    stopped_ = true;
    if (!receiverToken_) co_return {};
    // Unlike release_ in the base class, stop_ is not cleared afterwards: later callers get the
    // outcome of the first stop, a failure included, and no second command is sent.
    if (!stop_) {
        stop_ = std::make_shared<StopResult>();
        runStop(std::static_pointer_cast<MethodChannelNativeVideoBackend>(shared_from_this()), stop_);
    }
    co_return co_await StopResult::wait(stop_);
}

QCoro::Task<> MethodChannelNativeVideoBackend::runStop(std::shared_ptr<MethodChannelNativeVideoBackend> self,
                                                       std::shared_ptr<StopResult> stop) {
    const auto reply =
        co_await self->invokeWithin("stopNativeReceiver", nativeTokenArguments(*self->receiverToken_), kCommandLimit);
    if (reply && reply->isSuccess()) {
        stop->settle({});
    } else {
        stop->settle(std::unexpected(GameStreamError::state(nativeCallFailure("stopNativeReceiver", reply))));
    }
}

QCoro::Task<bool> MethodChannelNativeVideoBackend::command(std::string method, bool requiredForStream,
                                                           engine::ValueMap values) {
    if (stopped_ || !receiverToken_) co_return false;
    const auto self = shared_from_this();
    const QString token = *receiverToken_;
    const auto reply = co_await invokeWithin(method, nativeTokenArguments(token, values), kCommandLimit);
    // A good reply is not enough: the same receiver must still be running after the wait, so a
    // stop in between turns the result into false.
    if (reply && reply->isSuccess()) co_return runningWith(token);
    if (requiredForStream)
        reportFailure(QStringLiteral("Native video control failed: ") + nativeCallFailure(method, reply));
    co_return false;
}

QCoro::Task<bool> MethodChannelNativeVideoBackend::punchNativeReceiver(bool requiredForStream) {
    co_return co_await command("punchNativeReceiver", requiredForStream, {});
}

QCoro::Task<std::optional<QString>> MethodChannelNativeVideoBackend::nativeReflexiveAddress(QString stunHost) {
    const auto self = shared_from_this();
    engine::ValueMap values;
    values.set("host", engine::Value(stunHost.toStdString()));
    values.set("port", engine::Value(kNativeStunPort));
    if (!co_await command("requestNativeReflexive", false, std::move(values)) || !receiverToken_)
        co_return std::nullopt;
    co_return co_await pollReflexiveAddress(*receiverToken_);
}

QCoro::Task<std::optional<QString>> MethodChannelNativeVideoBackend::pollReflexiveAddress(QString token) {
    const auto startedAt = clock_.steadyNow();
    // The time is tested only before a round, so the last round may pass kReflexiveLimit by one
    // snapshot wait and one pause.
    while (runningWith(token) && clock_.steadyNow() - startedAt < kReflexiveLimit) {
        const auto reply = co_await invokeWithin("nativeReceiverSnapshot", nativeTokenArguments(token), kSnapshotLimit);
        // A failed or late snapshot ends the search instead of being tried again; only a lookup
        // that is not yet complete leads to another round.
        if (!runningWith(token) || !reply || !reply->isSuccess()) co_return std::nullopt;
        const engine::Value& snapshot = reply->value();
        const auto* answeredToken = snapshot.get("receiverToken").asString();
        if (answeredToken == nullptr || QString::fromStdString(*answeredToken) != token) co_return std::nullopt;
        if (snapshot.get("stunComplete").asBool() == true) {
            const auto* address = snapshot.get("reflexiveAddress").asString();
            if (address == nullptr) co_return std::nullopt;
            co_return QString::fromStdString(*address);
        }
        co_await clockDelay(clock_, kReflexivePollInterval);
    }
    co_return std::nullopt;
}

std::expected<void, GameStreamError> MethodChannelNativeVideoBackend::updateFrameRate(int fps) {
    auto updated = MethodChannelGameStreamVideoBackend::updateFrameRate(fps);
    if (!updated) return updated;
    engine::ValueMap values;
    values.set("fps", engine::Value(fps));
    // The command is not awaited, so the return value covers the local check and not the native
    // answer. Passing the task as a parameter moves it into the wrapper's coroutine frame, where
    // it lives until the command has finished. With fps 0 the base class refuses and nothing is
    // sent; 120 is sent if a receiver was started and not stopped.
    [](QCoro::Task<bool> sent) -> QCoro::Task<> {
        co_await std::move(sent);
    }(command("updateNativeFrameRate", false, std::move(values)));
    return {};
}

QCoro::Task<std::expected<void, GameStreamError>> MethodChannelNativeVideoBackend::dispose() {
    const auto self = shared_from_this();
    // Cleared before the first wait, so that an event arriving during the shutdown reaches no
    // listener.
    onNativeSnapshot = {};
    onNativeProgress = {};
    onNativeFailure = {};
    // A failed stop does not prevent the release of the decoder, but if both fail, the error of
    // the stop is the one returned.
    const auto stopped = co_await stopNativeReceiver();
    const auto disposed = co_await MethodChannelGameStreamVideoBackend::dispose();
    if (!stopped) co_return stopped;
    co_return disposed;
}

void MethodChannelNativeVideoBackend::reportFailure(const QString& text) {
    if (stopped_ || failureReported_) return;
    // The flag is set before the callback runs, so a failure raised from inside it is ignored.
    failureReported_ = true;
    if (onNativeFailure) onNativeFailure(text);
}

engine::MethodResult MethodChannelNativeVideoBackend::handleAdditionalNativeEvent(const engine::MethodCall& call) {
    if (call.method != "nativeVideoProgress")
        return MethodChannelGameStreamVideoBackend::handleAdditionalNativeEvent(call);
    handleProgress(call.arguments);
    return engine::MethodResult::success();
}

void MethodChannelNativeVideoBackend::handleProgress(const engine::Value& arguments) {
    if (stopped_ || !receiverToken_ || !arguments.isMap()) return;
    const auto* token = arguments.get("receiverToken").asString();
    if (token == nullptr || QString::fromStdString(*token) != *receiverToken_) return;
    const auto snapshot = GameStreamNativeVideoSnapshot::parse(arguments.get("receiver"));
    if (!snapshot) return reportFailure(invalidNativeProgress(snapshot.error()));
    if (onNativeSnapshot) {
        if (const auto taken = onNativeSnapshot(*snapshot); !taken)
            return reportFailure(invalidNativeProgress(taken.error()));
    }
    const auto* eventError = arguments.get("error").asString();
    // The text of the event comes first, then that of the snapshot, then a fixed word. A stopped
    // snapshot without error text, in an event without one, gives "Native video receiver failed:
    // stopped".
    if (snapshot->error() || snapshot->stopped() || eventError != nullptr) {
        const QString reason = eventError != nullptr ? QString::fromStdString(*eventError)
                                                     : snapshot->error().value_or(QStringLiteral("stopped"));
        return reportFailure(QStringLiteral("Native video receiver failed: ") + reason);
    }
    const engine::Value& telemetry = arguments.get("telemetry");
    // Null telemetry is a normal case: the event then carries a snapshot alone. Telemetry is
    // parsed only when there is a listener for it.
    if (telemetry.isNull() || !onNativeProgress) return;
    const auto progress = progressTelemetry_.parse(telemetry);
    if (!progress) return reportFailure(invalidNativeProgress(progress.error()));
    onNativeProgress(*progress);
}

}  // namespace lumaris::app
