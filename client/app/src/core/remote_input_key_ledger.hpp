#pragma once

#include <QJsonObject>

#include <optional>
#include <set>
#include <vector>

namespace lumaris::app {

// Scan codes of the viewer's keys that the host holds pressed, so that host mode can release
// keys that the viewer no longer holds. Until the first key event, and again after a drain, the
// state of the modifier keys is unknown and all of them are released. One per host, on the UI loop.
class RemoteInputKeyLedger {
public:
    // Codes of 0 or less are ignored.
    void record(int scanCode, bool pressed);

    // The keys to release before injecting this event, in ascending order: every modifier once
    // its state is unknown, and every pressed modifier whose family the event's "modifiers" map
    // does not report as held (except the key being released itself).
    std::vector<int> releasesBeforeKey(const std::optional<QJsonObject>& modifiers, bool pressed, int scanCode);

    // The session ended: every pressed key and every modifier, in ascending order.
    std::vector<int> drain();

    bool modifiersUncertain() const { return modifiersUncertain_; }

private:
    std::set<int> pressed_;
    bool modifiersUncertain_ = true;
};

}  // namespace lumaris::app
