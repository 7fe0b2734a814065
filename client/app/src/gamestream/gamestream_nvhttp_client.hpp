#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>

#include "core/clock.hpp"
#include "gamestream/gamestream_capability.hpp"
#include "gamestream/gamestream_error.hpp"
#include "gamestream/pinned_nvhttp_get.hpp"
#include "signaling/gamestream_control_messages.hpp"
#include "signaling/gamestream_control_response.hpp"
#include "signaling/signaling_error.hpp"

namespace lumaris::app {

class SignalingService;

// Sends one setup request through signaling to the host's client id and answers with the host's
// response (the shape of SignalingService::gameStreamControlRequest).
using GameStreamControlRelay = std::function<QCoro::Task<std::expected<GameStreamControlResponse, SignalingError>>(
    QString path, std::optional<GameStreamControlQuery> query, QString sessionId, QString targetClientId,
    std::chrono::microseconds timeLimit)>;

// The relay of the application's signaling client, which must outlive every request.
GameStreamControlRelay relayThrough(SignalingService& signaling);

struct GameStreamControlCall {
    QString path;
    std::chrono::milliseconds timeout{0};
    GameStreamControlQuery parameters;
    // Relay this request even when the capability sends others directly.
    bool forceSignaling = false;
    // Refuse once the capability is older than its lifetime; otherwise only the identity counts.
    bool requireFreshCapability = true;
};

// One setup request of a session to its host at `hostAddress`, with the capability's identity in
// front of the query: over HTTPS pinned to the capability's certificate digest, or relayed over
// signaling, where only an answer from the host's own client id counts. Nothing is sent when the
// capability does not allow it. `clock` must outlive the call.
QCoro::Task<std::expected<PinnedNvHttpResponse, GameStreamError>> gameStreamControlGet(Clock& clock,
                                                                                       GameStreamControlRelay relay,
                                                                                       QString hostAddress,
                                                                                       GameStreamCapability capability,
                                                                                       GameStreamControlCall call);

}  // namespace lumaris::app
