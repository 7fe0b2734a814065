#pragma once

namespace lumaris::app {

// The bitrates (kbit/s) and frame rates a GameStream session runs at now and aims for.
struct GameStreamRateFigures {
    int currentBitrateKbps = 0;
    int currentFps = 0;
    int targetBitrateKbps = 0;
    int targetFps = 0;

    bool operator==(const GameStreamRateFigures&) const = default;
};

// Where the connection manager reads those figures of the session it runs, for a recovery
// reconnect that starts where the session left off.
class GameStreamRateFigureSource {
public:
    virtual ~GameStreamRateFigureSource() = default;
    virtual GameStreamRateFigures rateFigures() const = 0;
};

}  // namespace lumaris::app
