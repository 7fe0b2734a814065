#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/async_result.hpp"
#include "engine/method_channel.hpp"
#include "gamestream/gamestream_video_backend.hpp"

namespace lumaris::app {

// The program's hardware decoder behind "lumaris_remote/gamestream_video": frames go to it one
// "submit" call each, and every reply is read strictly as telemetry. A decoder that is too busy
// is not a failure: its refusal becomes a record that asks for a key frame. The program's events
// ("firstFrameRendered", "decoderDrained") are handled while initialized. Whoever awaits a call
// keeps the back-end alive meanwhile; UI loop.
class MethodChannelGameStreamVideoBackend : public GameStreamVideoBackend,
                                            public std::enable_shared_from_this<MethodChannelGameStreamVideoBackend> {
public:
    static constexpr const char* kChannelName = "lumaris_remote/gamestream_video";
    static constexpr int kMaxFps = 240;

    static std::shared_ptr<MethodChannelGameStreamVideoBackend> create(engine::BinaryMessenger messenger,
                                                                       std::function<void()> onFirstFrameRendered);

    QCoro::Task<std::expected<GameStreamVideoSurface, GameStreamError>> initialize(int width, int height,
                                                                                   int fps) override;
    QCoro::Task<std::expected<GameStreamVideoSubmitResult, GameStreamError>> submit(GsVideoFrame frame,
                                                                                    bool display) override;
    std::expected<void, GameStreamError> updateFrameRate(int fps) override;
    QCoro::Task<std::expected<void, GameStreamError>> dispose() override;

protected:
    MethodChannelGameStreamVideoBackend(engine::BinaryMessenger messenger, std::function<void()> onFirstFrameRendered);

    // A program event other than the decoder's own; a back-end with a native receiver takes more.
    virtual engine::MethodResult handleAdditionalNativeEvent(const engine::MethodCall& call);

    const engine::MethodChannel& channel() const { return channel_; }

private:
    using Release = AsyncResult<std::expected<void, GameStreamError>>;

    engine::MethodResult handleNativeEvent(const engine::MethodCall& call);
    // Disposes the program's decoder when it holds one; concurrent callers share one call.
    QCoro::Task<std::expected<void, GameStreamError>> releaseNativeDecoder();
    static QCoro::Task<> runRelease(std::shared_ptr<MethodChannelGameStreamVideoBackend> self,
                                    std::shared_ptr<Release> release);
    QCoro::Task<std::expected<GameStreamVideoSurface, GameStreamError>> failInitialization(GameStreamError error);

    const engine::MethodChannel channel_;
    const std::function<void()> onFirstFrameRendered_;
    bool initialized_ = false;
    bool nativeInitialized_ = false;
    bool disposed_ = false;
    std::shared_ptr<Release> release_;
    int fps_ = 60;
    GameStreamVideoTelemetryParser telemetry_;
};

}  // namespace lumaris::app
