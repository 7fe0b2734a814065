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
    const DeviceInfo& target() const override { return target_; }
    void beginConnecting() override;
    void adoptSession(GameStreamSessionNotifier& session, const GameStreamRateFigureSource& rates) override;
    WebRtcViewerSession* recoveryCompanion() const override;
    void adoptCompanion(WebRtcViewerSession& companion) override;
    void rememberMutedWebRtcAudio(WebRtcViewerSession& session) override;
    void commit(const GameStreamMediaInfo& media, const GameStreamVideoDimensions& dimensions,
                const VideoSurfaceHandle& surface) override;
    QCoro::Task<bool> fallBack(QString reason) override;

private:
    ConnectionManagerNotifier& manager_;
    const Lifetime lifetime_;
    const DeviceInfo target_;
    const std::int64_t generation_;
    GameStreamSessionNotifier* adopted_ = nullptr;
};

}  // namespace lumaris::app
