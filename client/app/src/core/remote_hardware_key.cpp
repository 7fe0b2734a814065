/*
 * Translates key identities from desktop, macOS and Android events into the scan code and virtual
 * key pair that the remote machine receives. The lookups are independent, keep no state and return
 * nothing for a key they do not know, so the caller can try another route. Editing keys need no
 * lookup: a tap is built directly as a press and release pair.
 */
#include "core/remote_hardware_key.hpp"

#include <algorithm>

namespace lumaris::app {
namespace {

// Android key code 204 in the table below yields this same pair, so a change here needs one there
// too.
constexpr RemoteHardwareKey kHangulToggle{0x72, 0x15};
constexpr RemoteHardwareKey kHanjaKey{0x71, 0x19};

// The UI toolkit's key ids.
constexpr std::uint64_t kLogicalKanaOrHangulKana = 0x200000010;
constexpr std::uint64_t kLogicalEisu = 0x200000011;
constexpr std::uint64_t kUsageLang1 = 0x70090;
constexpr std::uint64_t kUsageLang2 = 0x70091;
// macOS reports the Hangul toggle as key code 255, which the toolkit only knows by fallback ids.
constexpr int kMacHangulKeyCode = 255;
// Both fallback ids carry the key code 255 in their low byte, 0xFF.
constexpr std::uint64_t kPhysicalFallback255 = 0x16000000FF;
constexpr std::uint64_t kLogicalFallback255 = 0x14000000FF;

struct ModifierUsage {
    std::uint64_t usage;
    RemoteHardwareKey key;
};

// These virtual keys tell left from right, as 0xA2 and 0xA3 do for Ctrl. The Android table uses
// 0x11 for both Ctrl keys and leaves the side to the scan code.
constexpr std::array<ModifierUsage, 8> kModifierUsages{{
    {0x700E0, {0x1D, 0xA2}},    // Left Ctrl
    {0x700E4, {0xE01D, 0xA3}},  // Right Ctrl
    {0x700E1, {0x2A, 0xA0}},    // Left Shift
    {0x700E5, {0x36, 0xA1}},    // Right Shift
    {0x700E2, {0x38, 0xA4}},    // Left Alt
    {0x700E6, {0xE038, 0xA5}},  // Right Alt
    {0x700E3, {0xE05B, 0x5B}},  // Left Meta
    {0x700E7, {0xE05C, 0x5C}},  // Right Meta
}};

// A scan code alone does not identify an entry: Android codes 121 and 143 share 0x45 and differ
// only in the virtual key, 0x13 against 0x90. Both halves of the pair therefore have to be kept
// together.
struct AndroidKey {
    int androidCode;
    RemoteHardwareKey key;
};

// Sorted by Android key code.
constexpr AndroidKey kAndroidKeys[] = {
    {7, {0x0B, 0x30}},    {8, {0x02, 0x31}},     {9, {0x03, 0x32}},     {10, {0x04, 0x33}},    {11, {0x05, 0x34}},
    {12, {0x06, 0x35}},   {13, {0x07, 0x36}},    {14, {0x08, 0x37}},    {15, {0x09, 0x38}},    {16, {0x0A, 0x39}},
    {19, {0xE048, 0x26}}, {20, {0xE050, 0x28}},  {21, {0xE04B, 0x25}},  {22, {0xE04D, 0x27}},  {29, {0x1E, 0x41}},
    {30, {0x30, 0x42}},   {31, {0x2E, 0x43}},    {32, {0x20, 0x44}},    {33, {0x12, 0x45}},    {34, {0x21, 0x46}},
    {35, {0x22, 0x47}},   {36, {0x23, 0x48}},    {37, {0x17, 0x49}},    {38, {0x24, 0x4A}},    {39, {0x25, 0x4B}},
    {40, {0x26, 0x4C}},   {41, {0x32, 0x4D}},    {42, {0x31, 0x4E}},    {43, {0x18, 0x4F}},    {44, {0x19, 0x50}},
    {45, {0x10, 0x51}},   {46, {0x13, 0x52}},    {47, {0x1F, 0x53}},    {48, {0x14, 0x54}},    {49, {0x16, 0x55}},
    {50, {0x2F, 0x56}},   {51, {0x11, 0x57}},    {52, {0x2D, 0x58}},    {53, {0x15, 0x59}},    {54, {0x2C, 0x5A}},
    {55, {0x33, 0xBC}},   {56, {0x34, 0xBE}},    {57, {0x38, 0x12}},    {58, {0xE038, 0x12}},  {59, {0x2A, 0x10}},
    {60, {0x36, 0x10}},   {61, {0x0F, 0x09}},    {62, {0x39, 0x20}},    {66, {0x1C, 0x0D}},    {67, {0x0E, 0x08}},
    {68, {0x29, 0xC0}},   {69, {0x0C, 0xBD}},    {70, {0x0D, 0xBB}},    {71, {0x1A, 0xDB}},    {72, {0x1B, 0xDD}},
    {73, {0x2B, 0xDC}},   {74, {0x27, 0xBA}},    {75, {0x28, 0xDE}},    {76, {0x35, 0xBF}},    {92, {0xE049, 0x21}},
    {93, {0xE051, 0x22}}, {111, {0x01, 0x1B}},   {112, {0xE053, 0x2E}}, {113, {0x1D, 0x11}},   {114, {0xE01D, 0x11}},
    {115, {0x3A, 0x14}},  {116, {0x46, 0x91}},   {117, {0xE05B, 0x5B}}, {118, {0xE05C, 0x5C}}, {120, {0xE037, 0x2C}},
    {121, {0x45, 0x13}},  {122, {0xE047, 0x24}}, {123, {0xE04F, 0x23}}, {124, {0xE052, 0x2D}}, {131, {0x3B, 0x70}},
    {132, {0x3C, 0x71}},  {133, {0x3D, 0x72}},   {134, {0x3E, 0x73}},   {135, {0x3F, 0x74}},   {136, {0x40, 0x75}},
    {137, {0x41, 0x76}},  {138, {0x42, 0x77}},   {139, {0x43, 0x78}},   {140, {0x44, 0x79}},   {141, {0x57, 0x7A}},
    {142, {0x58, 0x7B}},  {143, {0x45, 0x90}},   {144, {0x52, 0x60}},   {145, {0x4F, 0x61}},   {146, {0x50, 0x62}},
    {147, {0x51, 0x63}},  {148, {0x4B, 0x64}},   {149, {0x4C, 0x65}},   {150, {0x4D, 0x66}},   {151, {0x47, 0x67}},
    {152, {0x48, 0x68}},  {153, {0x49, 0x69}},   {154, {0xE035, 0x6F}}, {155, {0x37, 0x6A}},   {156, {0x4A, 0x6D}},
    {157, {0x4E, 0x6B}},  {158, {0x53, 0x6E}},   {159, {0x53, 0x6C}},   {160, {0xE01C, 0x0D}}, {161, {0x59, 0x92}},
    {204, {0x72, 0x15}},
};

}  // namespace

// The modifier table is in no numeric order, so it is scanned from the start instead of searched
// by halves.
std::optional<RemoteHardwareKey> canonicalDesktopModifierKey(std::uint64_t physicalUsage) {
    for (const ModifierUsage& modifier : kModifierUsages) {
        if (modifier.usage == physicalUsage) return modifier.key;
    }
    return std::nullopt;
}

std::optional<RemoteHardwareKey> macOsRemoteImeKey(std::uint64_t logicalKey, std::optional<int> macKeyCode,
                                                   std::uint64_t physicalUsage) {
    // All three values must agree, because a fallback id by itself says little about the key. An
    // empty macKeyCode compares unequal to 255, so events from other platforms cannot match this
    // way.
    const bool isMacHangulFallback =
        macKeyCode == kMacHangulKeyCode && physicalUsage == kPhysicalFallback255 && logicalKey == kLogicalFallback255;
    // The toggle is tested before the Hanja key and wins when the ids disagree: logical
    // 0x200000010 with physical usage 0x70091 returns the toggle.
    if (logicalKey == kLogicalHangulMode || logicalKey == kLogicalKanaOrHangulKana || physicalUsage == kUsageLang1 ||
        isMacHangulFallback) {
        return kHangulToggle;
    }
    // Any one of these ids is enough, since the logical and the physical id may not both be
    // recognisable.
    if (logicalKey == kLogicalHanjaMode || logicalKey == kLogicalEisu || physicalUsage == kUsageLang2) {
        return kHanjaKey;
    }
    return std::nullopt;
}

std::optional<RemoteHardwareKey> androidKeyCodeToWindows(int androidKeyCode) {
    // The binary search relies on ascending, unique codes; an entry added out of order can make
    // other keys unfindable. It returns the first entry not below the code, so 17, which has no
    // entry, lands on 19 and the equality test refuses it. A code above 204 reaches the end, which
    // must be tested before the entry is read.
    const auto found = std::ranges::lower_bound(kAndroidKeys, androidKeyCode, {}, &AndroidKey::androidCode);
    if (found == std::ranges::end(kAndroidKeys) || found->androidCode != androidKeyCode) return std::nullopt;
    return found->key;
}

std::array<RemoteKeyEvent, 2> remoteKeyTap(RemoteEditingKey key) {
    // Everything other than Backspace becomes Enter, so a new RemoteEditingKey value needs its own
    // branch here.
    const RemoteHardwareKey hardware =
        key == RemoteEditingKey::Backspace ? RemoteHardwareKey{0x0E, 0x08} : RemoteHardwareKey{0x1C, 0x0D};
    // Both events carry the same pair, so that the release matches its press.
    return {{{hardware.scanCode, hardware.virtualKey, true}, {hardware.scanCode, hardware.virtualKey, false}}};
}

}  // namespace lumaris::app
