#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clock.hpp"
#include "gamestream_protocol/launch_types.hpp"
#include "gamestream_protocol/nvhttp_request.hpp"
#include "gamestream_protocol/nvhttp_response.hpp"
#include "gamestream_protocol/protocol_config.hpp"
#include "gamestream_protocol/protocol_error.hpp"
#include "gamestream_session_guard/session_guard.hpp"
#include "poisoning_mutex.hpp"
#include "secret_bytes.hpp"

namespace lumaris::service {

// A session id and whether a protocol session under it was taken out.
struct ProtocolSessionRemoval {
    GameStreamSessionId session_id = 0;
    bool removed = false;
};

struct ProtocolStopCounts {
    std::size_t admissions_withdrawn = 0;
    std::size_t sessions_stopped = 0;
};

// The NVHTTP side of one authorised host identity: its server description, the launch checks,
// and the launched sessions tied to their viewer, launch token and origin. The session guard is
// the authority behind it. Shared by the runtime, the connection tasks and the clean-up tasks;
// every operation is synchronous and short.
//
// Lock order: the core's state before the session guard's; no guard call comes back here.
class PortableGameStreamProtocolCore {
public:
    using Error = PortableGameStreamProtocolError;

    static std::expected<std::shared_ptr<PortableGameStreamProtocolCore>, Error> create(
        PortableGameStreamProtocolConfig config, std::shared_ptr<GameStreamSessionGuard> guard,
        std::shared_ptr<const Clock> clock = system_clock());

    // After normalisation.
    const PortableGameStreamProtocolConfig& config() const { return config_; }

    // Server information; cancel; `RuntimeSetupRequired` for launch and punch, which the runtime
    // runs itself with the operations below.
    PortableNvHttpResponse handle_request(PortableNvHttpRequest request, const NvHttpRequestOrigin& origin);

    // Every failure is `InvalidLaunchRequest`.
    std::expected<GameStreamLaunchParameters, Error> parse_launch(NvHttpQuery query) const;
    // Spends the launch token and records the session for its viewer.
    std::expected<CommittedGameStreamSession, Error> commit_launch(PreparedGameStreamLaunch launch);
    // The launch reply with the session keys; the material comes back unchanged.
    std::pair<RuntimeSessionMaterial, PortableNvHttpResponse> publish_launch(CommittedGameStreamSession session) const;

    // Whether the query names an active session of this origin: its viewer, its launch token and
    // this host.
    std::expected<bool, Error> owns_active_session(const NvHttpQuery& query, const NvHttpRequestOrigin& origin);
    std::expected<ProtocolSessionRemoval, Error> cancel_active_session(const NvHttpQuery& query,
                                                                       const NvHttpRequestOrigin& origin);
    // Withdraws the session of this very material; nothing when its id now belongs to another.
    std::expected<ProtocolSessionRemoval, Error> cleanup_runtime_material(const RuntimeSessionMaterial& material);
    // Whether one of the viewer's sessions is active.
    std::expected<bool, Error> viewer_has_active_session(std::string_view viewer_id);
    // Withdraws the viewer's admissions and sessions from the guard, resetting their input, and
    // then, when the guard agreed, its protocol sessions.
    std::expected<void, Error> revoke_viewer(std::string_view viewer_id);
    // Withdraws every admission and session of the guard and releases all injected input.
    std::expected<ProtocolStopCounts, Error> stop_all();

private:
    struct ActiveProtocolSession {
        std::string viewer_id;
        std::shared_ptr<const GameStreamSessionCapability> capability;
        std::shared_ptr<const SessionSecrets> secrets;
        SecretBytes<32> token_digest;
        std::optional<boost::asio::ip::address> origin_ip;  // none for a relayed launch
    };

    struct ProtocolState {
        std::map<GameStreamSessionId, ActiveProtocolSession> active_sessions;
    };

    PortableGameStreamProtocolCore(PortableGameStreamProtocolConfig config,
                                   std::shared_ptr<GameStreamSessionGuard> guard, std::shared_ptr<const Clock> clock)
        : config_(std::move(config)), guard_(std::move(guard)), clock_(std::move(clock)) {}

    PortableNvHttpResponse server_information(const NvHttpQuery& query);
    bool query_holds_valid_admission(const NvHttpQuery& query);
    std::expected<PoisoningLock<ProtocolState>, Error> lock_state();
    // What a cancel or punch presents: its viewer and the digest of its launch token, when the
    // query names them well and names this host.
    struct SessionClaim {
        std::string_view viewer_id;
        SecretBytes<32> token_digest;
    };
    std::optional<SessionClaim> session_claim(const NvHttpQuery& query) const;
    static std::optional<GameStreamSessionId> owned_session_id(const ProtocolState& state, const SessionClaim& claim,
                                                               const NvHttpRequestOrigin& origin);

    const PortableGameStreamProtocolConfig config_;
    const std::shared_ptr<GameStreamSessionGuard> guard_;
    const std::shared_ptr<const Clock> clock_;
    PoisoningMutex<ProtocolState> state_;
};

}  // namespace lumaris::service
