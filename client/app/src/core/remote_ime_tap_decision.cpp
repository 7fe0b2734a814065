/*
 * Judges one toggle-key event from the previous held state, which the caller must carry over from
 * the last decision.
 */
#include "core/remote_ime_tap_decision.hpp"

namespace lumaris::app {

RemoteImeTapDecision decideRemoteImeTap(bool isKeyDown, bool wasHeld, bool isRepeat,
                                        std::optional<std::chrono::milliseconds> sinceLastTap) {
    if (isRepeat) return {.send = false, .held = wasHeld || isKeyDown};
    // The press already stood for this tap. A release with no held press goes on and may send one
    // itself.
    if (!isKeyDown && wasHeld) return {.send = false, .held = false};
    return {.send = !sinceLastTap || *sinceLastTap >= kRemoteImeTapDebounce, .held = isKeyDown};
}

}  // namespace lumaris::app
