#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async_result.hpp"
#include "core/clock.hpp"
#include "gamestream/gamestream_native_video_snapshot.hpp"
#include "gamestream/gs_video_codec.hpp"
#include "gamestream/method_channel_gamestream_video_backend.hpp"

namespace lumaris::app {

// Where the program's native receiver takes the stream from, and the stream's keys.
struct GameStreamNativeReceiverStart {
    GsVideoCodec codec = GsVideoCodec::H264;
    QString hostIp;
    int hostPort = 0;
    QByteArray iv;
    std::optional<std::uint32_t> sessionId;
    QByteArray videoKey;
};

// The decoder back-end that can also run the native video receiver inside the program, which
// then receives, decrypts and assembles the stream and feeds its decoder itself. One receiver in
// the back-end's life, named by a random token; answers and events for another token, or after
// the stop, are discarded. UI loop.
class MethodChannelNativeVideoBackend final : public MethodChannelGameStreamVideoBackend {
public:
    static constexpr std::chrono::milliseconds kStartLimit{3000};
    static constexpr std::chrono::milliseconds kCommandLimit{2000};
    static constexpr std::chrono::milliseconds kSnapshotLimit{300};
    static constexpr std::chrono::milliseconds kReflexiveLimit{900};
    static constexpr std::chrono::milliseconds kReflexivePollInterval{50};

    // `clock` bounds every wait on the program and must outlive the back-end.
    static std::shared_ptr<MethodChannelNativeVideoBackend> create(engine::BinaryMessenger messenger,
                                                                   std::function<void()> onFirstFrameRendered,
                                                                   Clock& clock);

    QCoro::Task<std::expected<void, GameStreamError>> startNativeReceiver(GameStreamNativeReceiverStart start);
    QCoro::Task<std::expected<void, GameStreamError>> stopNativeReceiver();
    // A required punch that fails fails the native video path.
    QCoro::Task<bool> punchNativeReceiver(bool requiredForStream = false);
    QCoro::Task<std::optional<QString>> nativeReflexiveAddress(QString stunHost);
    std::expected<void, GameStreamError> updateFrameRate(int fps) override;
    QCoro::Task<std::expected<void, GameStreamError>> dispose() override;

    // Every parsed receiver snapshot; set by the session. A snapshot it cannot take fails the
    // native path.
    std::function<std::expected<void, GameStreamError>(const GameStreamNativeVideoSnapshot&)> onNativeSnapshot;
    // The decoder's progress and the one failure of the native path; set by the connection manager.
    std::function<void(const GameStreamVideoSubmitResult&)> onNativeProgress;
    std::function<void(const QString&)> onNativeFailure;

protected:
    engine::MethodResult handleAdditionalNativeEvent(const engine::MethodCall& call) override;

private:
    using StopResult = AsyncResult<std::expected<void, GameStreamError>>;

    MethodChannelNativeVideoBackend(engine::BinaryMessenger messenger, std::function<void()> onFirstFrameRendered,
                                    Clock& clock);

    // The program's answer, or none when it did not come within `limit`.
    QCoro::Task<std::optional<engine::MethodResult>> invokeWithin(std::string method, engine::Value arguments,
                                                                  std::chrono::milliseconds limit);
    QCoro::Task<bool> command(std::string method, bool requiredForStream, engine::ValueMap values);
    QCoro::Task<std::optional<QString>> pollReflexiveAddress(QString token);
    static QCoro::Task<> runStop(std::shared_ptr<MethodChannelNativeVideoBackend> self,
                                 std::shared_ptr<StopResult> stop);
    void reportFailure(const QString& text);
    void handleProgress(const engine::Value& arguments);
    bool runningWith(const QString& token) const { return !stopped_ && receiverToken_ == token; }

    Clock& clock_;
    std::optional<QString> receiverToken_;
    bool stopped_ = false;
    bool failureReported_ = false;
    std::shared_ptr<StopResult> stop_;
    GameStreamVideoTelemetryParser progressTelemetry_;
};

}  // namespace lumaris::app
