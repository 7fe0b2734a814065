/*
 * Gives a GameStream start-up its handle on the connection manager: the start-up sees only the
 * GameStreamStartUpContext interface, and this nested class reaches the manager's own state
 * through a reference. Facts of the one connect, such as its target, generation and superseded
 * event, are held here, while a value like the frame rate in use stays in the manager. Several
 * calls are coroutines, and a newer connect can replace this one while they are suspended, so the
 * generation is kept for comparison.
 */
#pragma once

#include "connection/connection_manager_notifier.hpp"
#include "connection/gamestream_start_up.hpp"

namespace lumaris::app {

// The manager's side of one GameStream connect: what the start-up may change, each change made
// only while that connect's generation is current and the manager lives.
class ConnectionManagerNotifier::StartUpContext final : public GameStreamStartUpContext {
public:
    StartUpContext(ConnectionManagerNotifier& manager, DeviceInfo target, std::int64_t generation);

    bool isCurrent() const override;
    // Hands out shared ownership, so a waiter keeps the event alive even if this context is gone
    // before it wakes.
    std::shared_ptr<AsyncEvent> superseded() const override { return superseded_; }
    // The reference points into this object and is valid only as long as the context.
    const DeviceInfo& target() const override { return target_; }
    void beginConnecting() override;
    void adoptSession(GameStreamSessionNotifier& session, const GameStreamRateFigureSource& rates) override;
    WebRtcViewerSession* recoveryCompanion() const override;
    void adoptCompanion(WebRtcViewerSession& companion) override;
    void rememberMutedWebRtcAudio(WebRtcViewerSession& session) override;
    void commit(const GameStreamMediaInfo& media, const GameStreamVideoDimensions& dimensions,
                const VideoSurfaceHandle& surface) override;
    // The codec comes by value because a coroutine keeps its parameters across suspensions, when a
    // caller's string might be gone.
    QCoro::Task<std::expected<void, QString>> renewLaunchGrant(QString codec) override;
    QCoro::Task<bool> fallBack(QString reason) override;

    bool ownsSession(const GameStreamSessionNotifier& session) const override;
    std::optional<std::pair<QString, QString>> signalingPair() const override;
    void clearFallbackHold() override;
    int rememberedMonitor() const override;
    // Only notes the number here; nothing reaches the manager at this point.
    void launchesOnMonitor(int monitor) override { launchedMonitor_ = monitor; }
    // Reads straight through the reference without comparing generations, so the manager must
    // still exist.
    int frameRateInUse() const override { return manager_.frameRateInUse_; }
    void setFrameRateInUse(int fps) override;
    QCoro::Task<> disposePreviousAdapters() override;
    void adoptVideoAdapter(std::shared_ptr<GameStreamVideoAdapter> video) override;
    bool ownsVideoAdapter(const std::shared_ptr<GameStreamVideoAdapter>& video) const override;
    void adoptAudioAdapter(std::shared_ptr<GameStreamAudioAdapter> audio) override;
    void dropAudioAdapter(const std::shared_ptr<GameStreamAudioAdapter>& audio) override;
    void startLivenessWatch(std::shared_ptr<GameStreamStopwatch> stopwatch,
                            std::shared_ptr<GameStreamVideoLivenessTracker> tracker,
                            std::shared_ptr<GameStreamVideoAdapter> video) override;
    void stopLivenessWatch() override;
    bool livenessTrackerIs(const std::shared_ptr<GameStreamVideoLivenessTracker>& tracker) const override;
    void recordSubmissionStarted(std::uint32_t frameIndex, bool keyframe) override;
    void recordSubmissionSettled(const GameStreamVideoTelemetry& telemetry) override;
    void recordVideoLiveness(std::optional<std::uint32_t> frameIndex, bool nativeProgressWithoutTelemetry) override;
    void requestTrackedRecoveryIdr(std::shared_ptr<GameStreamStopwatch> stopwatch, std::function<bool()> valid,
                                   QString reason, std::shared_ptr<GameStreamVideoLivenessTracker> tracker) override;
    void watchSessionState() override;
    void scheduleCommittedFallback(std::shared_ptr<GameStreamAudioAdapter> audio, QString reason,
                                   std::shared_ptr<GameStreamVideoAdapter> video) override;
    void releaseAttempt(const std::shared_ptr<GameStreamVideoAdapter>& video,
                        const std::shared_ptr<GameStreamAudioAdapter>& audio) override;

private:
    ConnectionManagerNotifier& manager_;
    const Lifetime lifetime_;
    // A copy of its own, so later edits to the caller's DeviceInfo don't alter a connect under
    // way.
    DeviceInfo target_;
    // Const, so a context can't be moved on to a newer connect; each connect needs its own.
    const std::int64_t generation_;
    std::shared_ptr<AsyncEvent> superseded_;
    // Non-owning, and null at first.
    GameStreamSessionNotifier* adopted_ = nullptr;
    // Empty until launchesOnMonitor runs, which keeps "none named" apart from monitor 0.
    std::optional<int> launchedMonitor_;
};

}  // namespace lumaris::app
