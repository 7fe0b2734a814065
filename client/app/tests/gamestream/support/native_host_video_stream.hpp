#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "core/async_quiescence_tracker.hpp"
#include "engine/engine_host.hpp"
#include "fake_clock.hpp"
#include "gamestream/gamestream_media_session.hpp"
#include "gamestream/gamestream_session_notifier.hpp"
#include "gamestream/gamestream_video_adapter.hpp"
#include "gamestream/method_channel_native_video_backend.hpp"
#include "gamestream_video_platform.hpp"
#include "macos_gamestream_video_plugin.hpp"

namespace lumaris::app::testing {

// The real native host streaming its synthetic display (grey 0x40 with a white bar that moves
// right) over loopback to a GameStream session, whose video adapter hands the frames to the
// program's own decoder plugin, composed as the connection manager composes them. The session's
// clock is driven; the host is stopped when the stream is destroyed. UI thread only.
class NativeHostVideoStream {
public:
    explicit NativeHostVideoStream(
        program::GameStreamVideoPlatform platform = program::systemGameStreamVideoPlatform());
    ~NativeHostVideoStream();
    NativeHostVideoStream(const NativeHostVideoStream&) = delete;
    NativeHostVideoStream& operator=(const NativeHostVideoStream&) = delete;

    // Starts the host and grants the viewer a launch; fails the test when the host cannot.
    void start();
    // The host's default media ports, in the port block of its HTTPS port.
    int hostPort(int defaultPort) const { return defaultPort + httpsPort_ - 47989; }
    // The session and the adapter on the program's decoder, the adapter ready for 640×360 at 30
    // fps; the video may go through `videoPort` instead of the host's own, or through the
    // library's native receiver instead of the session.
    void compose(std::optional<int> videoPort = std::nullopt, bool nativeReceiver = false);
    // Connects the session at 640×360, driving the clock until it settles.
    bool connect();

    // Each receive worker repairs with the library's parity function, bound for its thread.
    static GameStreamWorkerCrypto workerCrypto();

    FakeClock clock{QDateTime::currentDateTime()};
    std::shared_ptr<AsyncQuiescenceTracker> work = std::make_shared<AsyncQuiescenceTracker>();
    // May be replaced before `compose`.
    std::shared_ptr<GameStreamMediaSession> media = std::make_shared<GameStreamMediaSession>(
        GameStreamMediaServices{.clock = clock, .work = work, .workerCrypto = workerCrypto});
    engine::EngineHost engineHost{engine::EngineProject()};
    std::unique_ptr<program::MacOSGameStreamVideoPlugin> plugin;
    std::unique_ptr<GameStreamSessionNotifier> session;
    std::shared_ptr<GameStreamVideoAdapter> adapter;
    std::shared_ptr<MethodChannelNativeVideoBackend> native;
    std::vector<QString> nativeFailures;
    // Frames that passed through App, frames decoded, and first frames the decoder announced.
    int appFrames = 0;
    int decodedFrames = 0;
    int firstFrames = 0;

private:
    bool started_ = false;
    QString pin_;
    int httpsPort_ = 0;
    QString token_;
    qint64 expiresAtMs_ = 0;
};

}  // namespace lumaris::app::testing
