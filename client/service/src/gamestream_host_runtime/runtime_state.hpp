#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/spawned_task.hpp"
#include "gamestream_capture_runtime.hpp"
#include "gamestream_control_actor/control_actor.hpp"
#include "gamestream_host_runtime/host_start_info.hpp"
#include "gamestream_host_runtime/launch_session_setup.hpp"
#include "gamestream_host_runtime/recovery_latch.hpp"
#include "gamestream_host_runtime/upnp_lease.hpp"
#include "gamestream_protocol/launch_types.hpp"
#include "gamestream_protocol/protocol_core.hpp"
#include "gamestream_session_guard/session_guard.hpp"
#include "gamestream_transport/portable_gamestream_transport.hpp"
#include "sha256.hpp"
#include "shutdown_signal.hpp"

// The host runtime's records of a running host and its launched sessions.
namespace lumaris::service {

// A display a viewer chose before launching, with the size it had then.
struct PendingDisplayBinding {
    std::uint32_t display_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const PendingDisplayBinding&, const PendingDisplayBinding&) = default;
};

// One authorised viewer's launch, as far as the runtime prepares it: the digest of the launch
// token it was issued and the display it chose, if any.
struct PendingAdmissionDisplay {
    Sha256Digest token_digest{};
    std::optional<PendingDisplayBinding> display;
};

// One launched session; removing it from the host's active sessions hands it to its clean-up.
struct ActiveRuntimeSession {
    std::string viewer_id;
    std::optional<RuntimeSessionMaterial> material;
    SessionMediaOutput media;
    std::shared_ptr<PortableGameStreamCaptureRuntime> capture;
    std::shared_ptr<RecoveryLatch> recovery;
    bool keyframe_pacing = false;
};

using ViewerMap = std::map<std::string, bool, std::less<>>;
using PendingDisplays = std::map<std::string, PendingAdmissionDisplay, std::less<>>;

// Everything one start built, owned by the runtime's state while the host runs.
struct RunningHost {
    std::string server_name;
    PortableGameStreamHostStartInfo start_info;
    // The NVHTTP listener, the video and audio punch loops and the STUN keep-alive, in that order.
    std::vector<SpawnedTask> tasks;
    std::optional<std::string> host_id;
    std::optional<GameStreamPublicEndpoints> published_upnp;
    std::optional<PortableGameStreamControlActorHandle> control_actor;
    std::unique_ptr<GameStreamUpnpLease> upnp_lease;
    std::shared_ptr<PortableGameStreamTransport> transport;
    std::shared_ptr<GameStreamSessionGuard> guard;
    PortableGameStreamControlActorClient control_client;
    ShutdownSender shutdown;
    std::map<GameStreamSessionId, ActiveRuntimeSession> active_sessions;
    std::set<GameStreamSessionId> cleanups_in_flight;
    ViewerMap capture_cursor;
    PendingDisplays pending_displays;
    std::uint64_t instance = 0;
    std::uint64_t upnp_generation = 0;
    std::uint64_t registration_generation = 0;
    std::shared_ptr<PortableGameStreamProtocolCore> protocol;
};

struct HostRuntimeState {
    enum class Phase { Stopped, Running, Transitioning };

    Phase phase = Phase::Stopped;
    std::unique_ptr<RunningHost> host;  // present exactly while Running

    RunningHost* running() const { return phase == Phase::Running ? host.get() : nullptr; }
    // The running host of that instance.
    RunningHost* running(std::uint64_t instance) const {
        auto* host = running();
        return host && host->instance == instance ? host : nullptr;
    }
};

}  // namespace lumaris::service
