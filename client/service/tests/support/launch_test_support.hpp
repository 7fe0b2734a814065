/*
 * Turns parsed launch parameters into the value that the commit step takes, adding the origin, the
 * secrets and a SHA-256 digest of the launch token.
 */
#pragma once

#include <memory>
#include <utility>

#include "gamestream_protocol/launch_types.hpp"

namespace lumaris::service::testing {

// What the launch handling hands to the commit for a parsed `/launch`.
inline PreparedGameStreamLaunch prepare_launch(GameStreamLaunchParameters parameters, NvHttpRequestOrigin origin,
                                               std::shared_ptr<const SessionSecrets> secrets) {
    // The view points into `parameters`, so the digest has to be taken before the token is moved
    // out below. Reading the view after that move would hash a moved-from token.
    const auto token = parameters.launch_token.view();
    const auto digest = sha256({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
    return {.host_id = std::move(parameters.host_id),
            .viewer_id = std::move(parameters.viewer_id),
            .launch_token = std::move(parameters.launch_token),
            .origin = std::move(origin),
            .options = parameters.options,
            .secrets = std::move(secrets),
            .token_digest = digest,
            .stream = parameters.stream};
}

}  // namespace lumaris::service::testing
