#pragma once

#include <set>

namespace lumaris::app {

// Turns local button masks (0x1 primary, 0x2 secondary, 0x4 middle) into remote buttons (0 left,
// 1 right, 2 middle). A primary press made with the control key held is a secondary press, and so
// is its release, whatever the control key does in between.
class RemotePointerButtonTracker {
public:
    int press(int pointerId, int buttons, bool controlHeld);
    int release(int pointerId, int buttons);

private:
    int buttons_ = 0;
    std::set<int> controlClicks_;
};

}  // namespace lumaris::app
