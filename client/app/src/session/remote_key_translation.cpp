/*
 * Turns one local keyboard event into zero, one or two key events for the remote machine. The key
 * is resolved in stages, each able to override the one before: raw or HID-derived code, canonical
 * modifier, then Korean and extended keys. Only after that is it decided whether the key goes out
 * as a tap or as a plain press or release. The caller's tap state is the only thing that lasts
 * between events, so the same object must be passed for a key's down and up.
 */
#include "session/remote_key_translation.hpp"

#include "core/remote_ime_tap_decision.hpp"
#include "session/remote_session_log.hpp"
#include "session/windows_scan_code.hpp"

namespace lumaris::app {
namespace {

// Scan code first, then virtual key. All recognised variants are reduced to these two pairs, which
// lets the translation below compare scan codes alone.
constexpr RemoteHardwareKey kHangul{0x72, 0x15};
constexpr RemoteHardwareKey kHanja{0x71, 0x19};

constexpr std::uint64_t kUsageArrowRight = 0x4F;
constexpr std::uint64_t kUsageArrowUp = 0x52;

// Accepts the usage with or without its page: 0x70050 splits into page 7 and key 0x50 and is an
// arrow, while 0xC0050 has page 0xC and is not.
bool isArrow(std::uint64_t usage) {
    const std::uint64_t key = usage & 0xFFFF;
    const std::uint64_t page = usage >> 16;
    return (page == 0 || page == 7) && key >= kUsageArrowRight && key <= kUsageArrowUp;
}

// Whether to tap the toggle now; records the tap.
bool takeImeTap(bool pressed, bool repeat, RemoteImeTapState& ime, std::chrono::steady_clock::time_point now) {
    std::optional<std::chrono::milliseconds> since;
    // `since` stays empty until a first tap has been sent.
    if (ime.lastTap) since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *ime.lastTap);
    const RemoteImeTapDecision decision = decideRemoteImeTap(pressed, ime.held, repeat, since);
    // The held flag follows every event, releases included, but the time moves only when a tap is
    // really sent.
    ime.held = decision.held;
    if (decision.send) ime.lastTap = now;
    return decision.send;
}

std::vector<RemoteKeyEvent> tap(RemoteHardwareKey key) {
    return {{key.scanCode, key.virtualKey, true}, {key.scanCode, key.virtualKey, false}};
}

RemoteHardwareKey koreanOrExtended(RemoteHardwareKey key, const RemoteKeyboardEvent& event) {
    // Right Alt and Right Ctrl are the Hangul and Hanja keys only where the viewer's own layout
    // makes them so; elsewhere they are AltGr and Ctrl, held like every modifier.
    const bool koreanModeKey = event.logicalKey == kLogicalHangulMode || event.logicalKey == kLogicalHanjaMode;
    // A matching virtual key or scan code is enough by itself; the right-hand modifier counts only
    // with a Korean logical key. The physical key wins over the logical one: virtual key 0xA3 with
    // the Hangul logical key still becomes Hanja.
    const auto is = [&](int vk, int rightModifierVk, int scan, int scanAlternative) {
        return key.virtualKey == vk || (koreanModeKey && key.virtualKey == rightModifierVk) || key.scanCode == scan ||
               key.scanCode == scanAlternative;
    };
    if (is(0x15, 0xA5, 0x72, 0xF2)) {
        qCInfo(remoteSessionLog) << "Korean Hangul key detected";
        return kHangul;
    }
    if (is(0x19, 0xA3, 0x71, 0xF1)) {
        qCInfo(remoteSessionLog) << "Korean Hanja key detected";
        return kHanja;
    }
    if (event.logicalKey == kLogicalHangulMode) {
        qCInfo(remoteSessionLog) << "Logical Hangul mode key detected";
        return kHangul;
    }
    if (event.logicalKey == kLogicalHanjaMode) {
        qCInfo(remoteSessionLog) << "Logical Hanja mode key detected";
        return kHanja;
    }
    // Adds the prefix once, for example 0x1D becomes 0xE01D. This must follow the Korean
    // comparisons, since 0xE072 would match neither 0x72 nor 0xF2.
    if (isWindowsExtendedKey(event.physicalUsage) && key.scanCode < 0xE000) {
        key.scanCode |= 0xE000;
        qCDebug(remoteSessionLog) << "Windows extended key detected";
    }
    return key;
}

}  // namespace

RemoteKeyTranslation translateRemoteKey(const RemoteKeyboardEvent& event, RemoteImeTapState& ime,
                                        std::chrono::steady_clock::time_point now) {
    const bool pressed = event.down;
    // Releases go through the tap decision too, because it has to clear or keep the held flag.
    if (const auto inputSource = macOsRemoteImeKey(event.logicalKey, event.macKeyCode, event.physicalUsage)) {
        if (!takeImeTap(pressed, event.repeat, ime, now)) return {};
        return {.deliveries = tap(*inputSource), .imeToggle = true};
    }
    RemoteHardwareKey key =
        event.windowsKey.value_or(RemoteHardwareKey{usbHidToWindowsScanCode(event.physicalUsage), 0});
    if (const auto modifier = canonicalDesktopModifierKey(event.physicalUsage)) key = *modifier;
    key = koreanOrExtended(key, event);
    // Checked only now because a Korean logical key can still supply a code for a key that had
    // none.
    if (key.scanCode == 0) {
        qCWarning(remoteSessionLog) << "Ignoring unsupported keyboard input";
        return {};
    }
    if (key.scanCode == kHangul.scanCode || key.scanCode == kHanja.scanCode) {
        if (!takeImeTap(pressed, event.repeat, ime, now)) return {};
        return {.deliveries = tap(key)};
    }
    // The tap already contains the release, so the key-up sends nothing; each repeated key-down
    // sends another full tap.
    if (isArrow(event.physicalUsage)) return {.deliveries = pressed ? tap(key) : std::vector<RemoteKeyEvent>{}};
    return {.deliveries = {{key.scanCode, key.virtualKey, pressed}}};
}

}  // namespace lumaris::app
