#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "gamestream/gamestream_quality_messages.hpp"
#include "gamestream/gs_session_state.hpp"

namespace lumaris::app {

// What a launched stream settled on for quality control.
struct GameStreamQualitySetup {
    // 1, 2 or 3.
    int protocol = 1;
    // The launch negotiated output dimensions that may change during the stream.
    bool dimensions = false;
    int width = 0;
    int height = 0;
    int initialBitrateKbps = 0;
    int targetBitrateKbps = 0;
    int launchFps = 0;
    int targetFps = 0;
    std::optional<int> publicRouteBitrateCapKbps;
    // Statistics and the committed size for the session's state; empty ignores them.
    std::function<void(const GsSessionStateChange&)> reportState;
};

// The host's display modes (the current one without a refresh rate) and a display change's
// outcome, for the listeners the connection service installs.
using GsDisplayModesListener =
    std::function<void(const std::vector<GsHostDisplayMode>& modes, const std::optional<GsHostDisplayMode>& current)>;
using GsDisplayChangeListener = std::function<void(bool accepted, int width, int height)>;

// The rates a session runs at and aims for, as far as the host confirmed them.
struct GsQualityFigures {
    int currentBitrateKbps = 0;
    int targetBitrateKbps = 0;
    int currentFps = 0;
    int targetFps = 0;
    // The launched height, when the stream's dimensions may change.
    std::optional<int> dynamicResolutionCeilingHeight;
};

}  // namespace lumaris::app
