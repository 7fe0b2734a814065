#pragma once

#include <memory>
#include <optional>

#include "core/async_result.hpp"

namespace lumaris::app {

// A quality change sent to the host over GameStream.
struct GameStreamQualityChangeRequest {
    // The host applies the height within the running session (else only on the next connect).
    bool resolutionApplies = false;
    // Settles true once the host committed this request (and no newer one superseded it); false
    // when nothing could be sent.
    std::shared_ptr<AsyncResult<bool>> committed;
};

// Whether a running GameStream session takes `height` (0: the launched height) without a new
// launch: only one that changes its size within the session, up to its `ceiling`.
inline bool gameStreamResolutionApplies(std::optional<int> ceiling, int height) {
    return ceiling && height >= 0 && height <= *ceiling;
}

}  // namespace lumaris::app
