/*
 * Applies a viewer's request for another stream quality to the capture of its session. The capture
 * is fetched under the session locks, the new demand is worked out from its current one, and a
 * separate task then reconfigures the capture and sends the answer back through a one-shot
 * channel. The session can be revoked during the reconfiguration, so the task looks at the shared
 * alive flag afterwards.
 */
#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "async/oneshot.hpp"
#include "async/run_blocking.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"
#include "gamestream_host_runtime/launch_rules.hpp"

namespace lumaris::service {

namespace asio = boost::asio;
using OperationResult = PortableGameStreamControlHandler::OperationResult;

namespace {

GameStreamBackendError control_failure(std::string text) {
    return GameStreamBackendError::capture_failed(std::move(text));
}

// The capture's demand with the request's rate, bitrate and, when it names them, dimensions,
// and a remote session's bitrate kept within the WAN limit.
GameStreamCaptureDemand requested_demand(GameStreamCaptureDemand current,
                                         const GameStreamControlDisposition::Quality& request, bool remote) {
    // A 1920x1080 capture at 60 frames, asked for 30 frames and 8000 kbps without dimensions,
    // becomes 1920x1080 at 30 and 8000 before the limit. The fields are copied back from the
    // limited stream, not from the request.
    GameStreamStreamParameters stream{.width = current.width,
                                      .height = current.height,
                                      .frame_rate = request.frame_rate,
                                      .bitrate_kbps = request.bitrate_kbps,
                                      .codec = current.codec};
    if (request.dimensions) {
        stream.width = request.dimensions->width;
        stream.height = request.dimensions->height;
    }
    stream = clamp_wan_bitrate(stream, remote);
    current.width = stream.width;
    current.height = stream.height;
    current.fps = stream.frame_rate;
    current.bitrate_kbps = stream.bitrate_kbps;
    return current;
}

// Applies the demand and answers the viewer, unless the session was let go meanwhile: its
// capture then stops, since no one is left to stop it.
asio::awaitable<OperationResult> run_quality_task(std::shared_ptr<PortableGameStreamCaptureRuntime> capture,
                                                  ControlSessionAlive alive, GameStreamCaptureDemand demand,
                                                  GameStreamQualityProtocol protocol) {
    if (auto applied = co_await capture->reconfigure(demand); !applied) {
        co_return std::unexpected(control_failure(applied.error().message()));
    }
    // Has to come after the reconfiguration, which suspends: a check made before it would miss a
    // session revoked meanwhile. If stopping fails too, that error is returned in place of the
    // revocation text.
    if (!alive->load()) {
        if (auto stopped = co_await capture->stop(); !stopped) {
            co_return std::unexpected(control_failure(stopped.error().message()));
        }
        co_return std::unexpected(control_failure("GameStream control operation completed after revocation"));
    }
    // V1 gets a bare acknowledgement. The other protocols are told the values in the demand, so a
    // viewer whose bitrate was limited sees the lower figure.
    if (protocol == GameStreamQualityProtocol::V1) {
        co_return PortableGameStreamControlResponse{PortableGameStreamControlResponse::GenericAck{}};
    }
    co_return PortableGameStreamControlResponse{PortableGameStreamControlResponse::Quality{
        .width = demand.width,
        .height = demand.height,
        .bitrate_kbps = demand.bitrate_kbps,
        .frame_rate = demand.fps,
        .protocol = protocol,
    }};
}

}  // namespace

asio::awaitable<OperationResult> PortableGameStreamHostRuntime::apply_quality(
    GameStreamSessionId session_id, GameStreamControlDisposition::Quality request, ControlSessionAlive alive) {
    // Copied out so that the locks end with the block; the shared pointer keeps the capture alive
    // while it is reconfigured without them.
    std::shared_ptr<PortableGameStreamCaptureRuntime> capture;
    bool remote = false;
    {
        auto locks = co_await lock_control_session(session_id, alive);
        if (!locks) co_return std::unexpected(std::move(locks.error()));
        capture = locks->session->capture;
        // The session's keyframe_pacing flag decides here whether the WAN bitrate limit applies.
        remote = locks->session->keyframe_pacing;
    }
    const auto demand = requested_demand(capture->demand(), request, remote);

    // A task of its own, so that it runs to its end even when the actor stops waiting for it.
    auto [sender, receiver] = make_oneshot<OperationResult>();
    asio::co_spawn(environment_.executor,
                   run_quality_task(std::move(capture), std::move(alive), demand, request.protocol),
                   [sender = std::move(sender)](std::exception_ptr failure, OperationResult result) mutable {
                       // An exception from the task is turned into an error result and sent like
                       // any other, so the waiting side gets a cause instead of a closed channel.
                       if (failure) {
                           result = std::unexpected(control_failure(fmt::format(
                               "GameStream quality supervisor failed: {}", describe_task_failure(failure))));
                       }
                       std::move(sender).send(std::move(result));
                   });
    auto answered = co_await receiver.receive();
    // Reached when the sender went away without sending, so there is no exception to describe.
    if (!answered) {
        co_return std::unexpected(
            control_failure(fmt::format("GameStream quality supervisor failed: {}", describe_task_failure(nullptr))));
    }
    co_return std::move(*answered);
}

}  // namespace lumaris::service
