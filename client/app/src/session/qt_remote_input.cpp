/*
 * Turns Qt's key, mouse and wheel events into the remote input structures. A key carries a logical
 * id taken from Qt and, on X11, a physical HID usage found by binary search in a table of evdev
 * codes. Mouse and wheel events share one button mask; the mouse event's type picks the pointer
 * kind, while a wheel event is a scroll.
 */
#include "session/qt_remote_input.hpp"

#include "core/remote_hardware_key.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>

namespace lumaris::app {
namespace {

constexpr std::uint32_t kX11KeyCodeOffset = 8;
// The keyboard usage page, 7, sits in the upper 16 bits and the usage in the lower ones: the A key
// is 0x70004.
constexpr std::uint64_t kKeyboardPage = 0x70000;

// A row of the table below. The lookup is a binary search, so a new row has to go in at its place
// by evdev code.
struct EvdevUsage {
    std::uint16_t evdev;
    std::uint16_t usage;
};

// Linux input event codes to HID keyboard usages, sorted by code.
constexpr EvdevUsage kEvdevUsages[] = {
    {1, 0x29},   {2, 0x1E},   {3, 0x1F},   {4, 0x20},   {5, 0x21},   {6, 0x22},   {7, 0x23},   {8, 0x24},   {9, 0x25},
    {10, 0x26},  {11, 0x27},  {12, 0x2D},  {13, 0x2E},  {14, 0x2A},  {15, 0x2B},  {16, 0x14},  {17, 0x1A},  {18, 0x08},
    {19, 0x15},  {20, 0x17},  {21, 0x1C},  {22, 0x18},  {23, 0x0C},  {24, 0x12},  {25, 0x13},  {26, 0x2F},  {27, 0x30},
    {28, 0x28},  {29, 0xE0},  {30, 0x04},  {31, 0x16},  {32, 0x07},  {33, 0x09},  {34, 0x0A},  {35, 0x0B},  {36, 0x0D},
    {37, 0x0E},  {38, 0x0F},  {39, 0x33},  {40, 0x34},  {41, 0x35},  {42, 0xE1},  {43, 0x31},  {44, 0x1D},  {45, 0x1B},
    {46, 0x06},  {47, 0x19},  {48, 0x05},  {49, 0x11},  {50, 0x10},  {51, 0x36},  {52, 0x37},  {53, 0x38},  {54, 0xE5},
    {55, 0x55},  {56, 0xE2},  {57, 0x2C},  {58, 0x39},  {59, 0x3A},  {60, 0x3B},  {61, 0x3C},  {62, 0x3D},  {63, 0x3E},
    {64, 0x3F},  {65, 0x40},  {66, 0x41},  {67, 0x42},  {68, 0x43},  {69, 0x53},  {70, 0x47},  {71, 0x5F},  {72, 0x60},
    {73, 0x61},  {74, 0x56},  {75, 0x5C},  {76, 0x5D},  {77, 0x5E},  {78, 0x57},  {79, 0x59},  {80, 0x5A},  {81, 0x5B},
    {82, 0x62},  {83, 0x63},  {85, 0x94},  {86, 0x64},  {87, 0x44},  {88, 0x45},  {89, 0x87},  {90, 0x92},  {91, 0x93},
    {92, 0x8A},  {93, 0x88},  {94, 0x8B},  {95, 0x8C},  {96, 0x58},  {97, 0xE4},  {98, 0x54},  {99, 0x46},  {100, 0xE6},
    {102, 0x4A}, {103, 0x52}, {104, 0x4B}, {105, 0x50}, {106, 0x4F}, {107, 0x4D}, {108, 0x51}, {109, 0x4E}, {110, 0x49},
    {111, 0x4C}, {113, 0x7F}, {114, 0x81}, {115, 0x80}, {116, 0x66}, {117, 0x67}, {119, 0x48}, {121, 0x85}, {122, 0x90},
    {123, 0x91}, {124, 0x89}, {125, 0xE3}, {126, 0xE7}, {127, 0x65}, {183, 0x68}, {184, 0x69}, {185, 0x6A}, {186, 0x6B},
    {187, 0x6C}, {188, 0x6D}, {189, 0x6E}, {190, 0x6F}, {191, 0x70}, {192, 0x71}, {193, 0x72}, {194, 0x73},
};

// xcb is Qt's X11 platform plugin. Under another one, Wayland included, the scan code is not read
// and the physical usage stays 0.
bool nativeKeysAreX11() {
    return QGuiApplication::platformName() == u"xcb";
}

std::uint64_t logicalKeyOf(int qtKey) {
    if (qtKey == Qt::Key_Hangul) return kLogicalHangulMode;
    if (qtKey == Qt::Key_Hangul_Hanja) return kLogicalHanjaMode;
    // Going through 32 unsigned bits keeps a negative key value from being sign-extended into the
    // upper half of the id.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(qtKey));
}

int pointerButtons(Qt::MouseButtons buttons) {
    // Qt's flags for these buttons are already 1, 2 and 4, so masking is enough; back and forward
    // buttons are dropped.
    return static_cast<int>((buttons & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton)).toInt());
}

}  // namespace

std::uint64_t hidUsageForX11KeyCode(std::uint32_t keyCode) {
    // The subtraction below is unsigned, and a code under 8 would wrap round to a huge one.
    if (keyCode < kX11KeyCodeOffset) return 0;
    const auto evdev = keyCode - kX11KeyCodeOffset;
    // lower_bound stops at the first code not below the one sought, so a gap has to be told from a
    // hit. Key code 38 is evdev 30 and gives 0x70004; key code 92 is evdev 84, stops at the row
    // for 85 and gives 0.
    const auto found = std::ranges::lower_bound(kEvdevUsages, evdev, {}, &EvdevUsage::evdev);
    return found != std::end(kEvdevUsages) && found->evdev == evdev ? kKeyboardPage | found->usage : 0;
}

RemoteKeyboardEvent remoteKeyboardEvent(const QKeyEvent& event) {
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    return RemoteKeyboardEvent{.down = event.type() == QEvent::KeyPress,
                               .repeat = event.isAutoRepeat(),
                               .logicalKey = logicalKeyOf(event.key()),
                               .physicalUsage = nativeKeysAreX11() ? hidUsageForX11KeyCode(event.nativeScanCode()) : 0,
                               .modifiers = {.ctrl = modifiers.testFlag(Qt::ControlModifier),
                                             .alt = modifiers.testFlag(Qt::AltModifier),
                                             .shift = modifiers.testFlag(Qt::ShiftModifier),
                                             .meta = modifiers.testFlag(Qt::MetaModifier)}};
}

std::optional<RemotePointerEvent> remotePointerEvent(const QMouseEvent& event) {
    // Qt reports the buttons as they are after the event: a press includes its own button, a
    // release no longer does, so releasing the last one carries 0.
    RemotePointerEvent pointer{.position = event.position(), .buttons = pointerButtons(event.buttons())};
    switch (event.type()) {
        case QEvent::MouseMove:
            pointer.kind = pointer.buttons != 0 ? RemotePointerKind::Move : RemotePointerKind::Hover;
            return pointer;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            pointer.kind = RemotePointerKind::Down;
            return pointer;
        case QEvent::MouseButtonRelease:
            pointer.kind = RemotePointerKind::Up;
            return pointer;
        default:
            return std::nullopt;
    }
}

RemotePointerEvent remotePointerEvent(const QWheelEvent& event) {
    // The angle delta is the fallback for devices that report no pixels, such as most wheel mice.
    const QPointF delta = event.pixelDelta().isNull() ? QPointF(event.angleDelta()) : QPointF(event.pixelDelta());
    return RemotePointerEvent{.kind = RemotePointerKind::Scroll,
                              .position = event.position(),
                              .buttons = pointerButtons(event.buttons()),
                              .scrollDelta = -delta};
}

}  // namespace lumaris::app
