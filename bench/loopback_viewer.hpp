#pragma once

// The viewer's side of one launched GameStream session on loopback, for the host benchmarks: the
// control channel opened with MediaReady, and the library's own video receiver taking the video
// until the host has bound it as the session's destination.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_actor_harness.hpp"
#include "gamestream_host_runtime/host_runtime.hpp"
#include "lumaris_native.h"

namespace lumaris::bench {

class LoopbackViewer {
public:
    LoopbackViewer() = default;
    LoopbackViewer(const LoopbackViewer&) = delete;
    LoopbackViewer& operator=(const LoopbackViewer&) = delete;
    ~LoopbackViewer() {
        if (receiver_ != 0) lumaris_gs_video_receiver_stop(receiver_);
    }

    // Opens the only session of the inspected host; the failure's text otherwise.
    std::optional<std::string> open(const service::HostRuntimeInspection& inspection) {
        using namespace std::chrono_literals;
        namespace asio = boost::asio;
        if (inspection.active_sessions.size() != 1 || !inspection.transport) return "no launched session";
        const auto& [session_id, session] = *inspection.active_sessions.begin();
        const auto& secrets = *session.material->secrets;

        control_.emplace(
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), inspection.transport->control_local.port()),
            secrets.control_secret());
        control_->send(service::testing_support::media_ready_request(1));
        if (!control_->receive()) return "MediaReady was not answered";

        const auto key = secrets.video_key.span();
        const auto iv = secrets.iv.span();
        const nlohmann::json config = {{"videoKey", std::vector<std::uint8_t>(key.begin(), key.end())},
                                       {"iv", std::vector<std::uint8_t>(iv.begin(), iv.end())},
                                       {"hostIp", "127.0.0.1"},
                                       {"hostPort", inspection.transport->video_local.port()},
                                       {"sessionId", session_id},
                                       {"receiveBufferBytes", 16u << 20},
                                       {"maxPacketsPerFrame", 1024},
                                       {"maxBufferedFrames", 8},
                                       {"maxBufferedVideoBytes", 32u << 20}};
        receiver_ = lumaris_gs_video_receiver_start(config.dump().c_str());
        if (receiver_ == 0 || lumaris_gs_video_receiver_command(receiver_, R"({"command":"punch"})") != 0) {
            return "the receiver did not start";
        }
        // The receiver's punch binds the video destination.
        const auto cell = session.media.video_peer_cell;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!cell->snapshot() || !cell->snapshot()->peer) {
            if (std::chrono::steady_clock::now() > deadline) return "the video destination was not bound";
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

    std::uint64_t receiver() const { return receiver_; }

private:
    std::optional<service::testing_support::ScriptedViewer> control_;
    std::uint64_t receiver_ = 0;
};

// The value below which `share` of the values lie (nearest rank).
inline double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace lumaris::bench
