#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "gamestream_capture_runtime.hpp"
#include "gamestream_control_actor/control_actor.hpp"
#include "gamestream_host_runtime/launch_session_setup.hpp"
#include "gamestream_host_runtime/recovery_latch.hpp"
#include "gamestream_protocol/launch_types.hpp"
#include "gamestream_protocol/protocol_core.hpp"

namespace lumaris::service {

class PortableGameStreamHostRuntime;

// Undoes a committed launch that does not reach its end, whether a step fails or the task
// running it is dropped part-way: the session's recovery latch, protocol and guard sessions and
// media peers go at once; the control actor's registration, the latch's task and the capture
// are ended by a task of its own, which nobody waits for.
class PendingLaunchRollback {
public:
    PendingLaunchRollback(CommittedGameStreamSession committed, std::weak_ptr<PortableGameStreamHostRuntime> runtime,
                          std::shared_ptr<PortableGameStreamProtocolCore> protocol,
                          PortableGameStreamControlActorClient control_client, boost::asio::any_io_executor executor)
        : committed_(std::move(committed)),
          runtime_(std::move(runtime)),
          protocol_(std::move(protocol)),
          control_client_(std::move(control_client)),
          executor_(std::move(executor)) {}
    PendingLaunchRollback(const PendingLaunchRollback&) = delete;
    PendingLaunchRollback& operator=(const PendingLaunchRollback&) = delete;
    ~PendingLaunchRollback();

    const CommittedGameStreamSession& committed() const { return *committed_; }
    void hold(SessionMediaOutput media) { media_ = std::move(media); }
    void hold(std::shared_ptr<PortableGameStreamCaptureRuntime> capture) { capture_ = std::move(capture); }
    void hold(std::shared_ptr<RecoveryLatch> recovery) { recovery_ = std::move(recovery); }

    // For the publication, which cannot fail.
    CommittedGameStreamSession take_committed() { return *std::exchange(committed_, std::nullopt); }
    void disarm() { armed_ = false; }

private:
    std::optional<CommittedGameStreamSession> committed_;
    std::weak_ptr<PortableGameStreamHostRuntime> runtime_;
    std::shared_ptr<PortableGameStreamProtocolCore> protocol_;
    PortableGameStreamControlActorClient control_client_;
    boost::asio::any_io_executor executor_;
    std::optional<SessionMediaOutput> media_;
    std::shared_ptr<PortableGameStreamCaptureRuntime> capture_;
    std::shared_ptr<RecoveryLatch> recovery_;
    bool armed_ = true;
};

}  // namespace lumaris::service
