#pragma once

#include <chrono>
#include <optional>

namespace lumaris::app {

// Whether to inject an IME toggle tap for a toggle-key event, and whether the key counts as held
// afterwards. macOS may report only the press or only the release of the toggle; this sends one
// tap per physical tap.
struct RemoteImeTapDecision {
    bool send = false;
    bool held = false;

    bool operator==(const RemoteImeTapDecision&) const = default;
};

inline constexpr std::chrono::milliseconds kRemoteImeTapDebounce{200};

// `sinceLastTap` is the time since the last tap that was sent, none before the first.
RemoteImeTapDecision decideRemoteImeTap(bool isKeyDown, bool wasHeld, bool isRepeat,
                                        std::optional<std::chrono::milliseconds> sinceLastTap);

}  // namespace lumaris::app
