#pragma once

#include <memory>

#include "core/async_result.hpp"
#include "engine/method_channel.hpp"
#include "gamestream/gamestream_audio_backend.hpp"

namespace lumaris::app {

// The program's Opus player behind "lumaris_remote/gamestream_audio": 48 kHz stereo packets of
// 960 samples, at most 3 scheduled. Its replies are checked before they are believed. Whoever
// awaits a call keeps the back-end alive meanwhile; UI loop.
class MacOSGameStreamAudioBackend final : public GameStreamAudioBackend,
                                          public std::enable_shared_from_this<MacOSGameStreamAudioBackend> {
public:
    static constexpr const char* kChannelName = "lumaris_remote/gamestream_audio";
    static constexpr std::int64_t kMaxQueuedPackets = 3;

    static std::shared_ptr<MacOSGameStreamAudioBackend> create(engine::BinaryMessenger messenger);

    QCoro::Task<std::expected<void, GameStreamError>> initialize() override;
    QCoro::Task<std::expected<GameStreamAudioSubmitResult, GameStreamError>> submit(
        std::vector<std::uint8_t> packet) override;
    QCoro::Task<std::expected<void, GameStreamError>> dispose() override;

private:
    using Release = AsyncResult<std::expected<void, GameStreamError>>;

    explicit MacOSGameStreamAudioBackend(engine::BinaryMessenger messenger);

    // Disposes the program's player when it holds one; concurrent callers share one call.
    QCoro::Task<std::expected<void, GameStreamError>> releaseNativePlayer();
    // Holds the back-end until the program answered.
    static QCoro::Task<> runRelease(std::shared_ptr<MacOSGameStreamAudioBackend> self,
                                    std::shared_ptr<Release> release);
    static std::expected<void, GameStreamError> releaseOutcome(const engine::MethodResult& reply);

    const engine::MethodChannel channel_;
    bool initialized_ = false;
    bool nativeInitialized_ = false;
    bool disposed_ = false;
    std::shared_ptr<Release> release_;
};

}  // namespace lumaris::app
