/*
 * Tracks which keys are down and works out which must be released to match the viewer. Both
 * release lists are built in a std::set, which removes duplicates and sorts them. The codes
 * returned are also dropped from the ledger, so the caller has to inject them; the event itself is
 * entered separately through record.
 */
#include "core/remote_input_key_ledger.hpp"

#include <array>

namespace lumaris::app {
namespace {

struct ModifierFamily {
    const char* name;  // key of the key message's "modifiers" map
    std::array<int, 2> scanCodes;
};

constexpr std::array<ModifierFamily, 4> kModifierFamilies{{
    {"ctrl", {0x1D, 0xE01D}},
    {"alt", {0x38, 0xE038}},
    {"shift", {0x2A, 0x36}},
    {"meta", {0xE05B, 0xE05C}},
}};

void addEveryModifier(std::set<int>& codes) {
    for (const ModifierFamily& family : kModifierFamilies)
        codes.insert(family.scanCodes.begin(), family.scanCodes.end());
}

}  // namespace

void RemoteInputKeyLedger::record(int scanCode, bool pressed) {
    if (scanCode <= 0) return;
    if (pressed) {
        pressed_.insert(scanCode);
    } else {
        pressed_.erase(scanCode);
    }
}

std::vector<int> RemoteInputKeyLedger::releasesBeforeKey(const std::optional<QJsonObject>& modifiers, bool pressed,
                                                         int scanCode) {
    std::set<int> releases;
    if (modifiersUncertain_) {
        addEveryModifier(releases);
        modifiersUncertain_ = false;
    }
    if (modifiers) {
        for (const ModifierFamily& family : kModifierFamilies) {
            // A family that is missing from the map, or not exactly true, counts as not held.
            if (modifiers->value(QLatin1StringView(family.name)) == QJsonValue(true)) continue;
            for (const int code : family.scanCodes) {
                // A key being released is left out because its own event lifts it. If 0x1D goes up
                // with "ctrl" false, a recorded 0xE01D is still released.
                if (pressed_.contains(code) && (pressed || code != scanCode)) releases.insert(code);
            }
        }
    }
    for (const int code : releases) pressed_.erase(code);
    return {releases.begin(), releases.end()};
}

std::vector<int> RemoteInputKeyLedger::drain() {
    std::set<int> releases = std::move(pressed_);
    // A moved-from set has unspecified contents, so it is emptied explicitly.
    pressed_.clear();
    addEveryModifier(releases);
    modifiersUncertain_ = true;
    return {releases.begin(), releases.end()};
}

}  // namespace lumaris::app
