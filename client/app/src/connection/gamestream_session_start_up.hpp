#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>

#include "connection/gamestream_start_up.hpp"
#include "core/clock.hpp"
#include "core/settings_notifier.hpp"
#include "gamestream/gamestream_audio_backend.hpp"
#include "gamestream/gamestream_session_provider.hpp"
#include "gamestream/gamestream_video_backend.hpp"
#include "gamestream/method_channel_native_video_backend.hpp"

namespace lumaris::app {

// The program's decoder that one attempt hands its frames to; when that decoder can also run the
// program's native receiver, which then reads the stream itself, the same back-end again.
struct GameStreamVideoBackends {
    std::shared_ptr<GameStreamVideoBackend> decoder;
    std::shared_ptr<MethodChannelNativeVideoBackend> nativeReceiver;
};

struct GameStreamSessionStartUpParts {
    GameStreamSessionProvider& sessions;
    const SettingsNotifier& settings;
    Clock& clock;
    WebRtcViewerSessions& viewerSessions;
    // The program's decoder behind the video channel; it calls `onFirstFrameRendered` when it has
    // shown a first picture.
    std::function<GameStreamVideoBackends(std::function<void()> onFirstFrameRendered)> videoBackend;
    // The program's Opus player behind the audio channel.
    std::function<std::shared_ptr<GameStreamAudioBackend>()> audioBackend;
};

// The GameStream branch of the connection manager's connect: hands the GameStream session the
// target's grant, picks the launch size and rates, builds the decoders, launches, supervises the
// stream until its first decoded picture (asking for key frames, and once more on H.264 when a
// newer codec decodes nothing), commits the media and starts the liveness watch; any failure
// before the commit falls back to WebRTC with the same host. UI loop.
class GameStreamSessionStartUp final : public GameStreamStartUp {
public:
    static constexpr std::chrono::milliseconds kSupervisorInterval{250};
    static constexpr std::chrono::seconds kFirstFrameFallbackAfter{5};

    explicit GameStreamSessionStartUp(GameStreamSessionStartUpParts parts);
    ~GameStreamSessionStartUp() override;

    QCoro::Task<bool> connect(std::shared_ptr<GameStreamStartUpContext> context) override;

private:
    struct Attempt;
    class SessionRates;

    QCoro::Task<bool> start(std::shared_ptr<GameStreamStartUpContext> context, std::optional<QString> codecOverride);
    QCoro::Task<bool> run(std::shared_ptr<Attempt> attempt);
    QCoro::Task<bool> launchAndCommit(std::shared_ptr<Attempt> attempt);
    QCoro::Task<bool> fallBack(std::shared_ptr<Attempt> attempt, QString reason);
    QCoro::Task<> cleanUp(std::shared_ptr<Attempt> attempt);
    GameStreamVideoAdapterCallbacks videoCallbacks(const std::shared_ptr<Attempt>& attempt);
    // The session's next stream is read by the program's native receiver, whose progress and
    // failure go to the attempt's video adapter.
    static void feedFromNativeReceiver(const Attempt& attempt,
                                       std::shared_ptr<MethodChannelNativeVideoBackend> receiver);
    void startSupervisor(const std::shared_ptr<Attempt>& attempt);
    void superviseFirstFrame(const std::shared_ptr<Attempt>& attempt);
    static void stopSupervisor(Attempt& attempt);
    const GameStreamRateFigureSource& ratesOf(GameStreamSessionNotifier& session);

    GameStreamSessionStartUpParts parts_;
    std::map<const GameStreamSessionNotifier*, std::unique_ptr<SessionRates>> rates_;
    // The committed stream's attempt outlives its connect: the callbacks of its adapters carry the
    // stream's decoded frames, telemetry and failures to the session and the connection.
    std::shared_ptr<Attempt> committed_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace lumaris::app
