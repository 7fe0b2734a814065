#pragma once

#include <QPointF>

#include <cstdint>
#include <optional>

#include "session/remote_key_translation.hpp"

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

namespace lumaris::app {

enum class RemotePointerKind { Hover, Move, Down, Up, Scroll };

// One pointer event of the video view: position in local logical pixels, the pressed buttons
// (bit 1 primary, 2 secondary, 4 middle) and, for scrolling, the delta in logical pixels
// (positive y scrolls down).
struct RemotePointerEvent {
    RemotePointerKind kind = RemotePointerKind::Hover;
    QPointF position;
    int buttons = 0;
    QPointF scrollDelta;
};

// The USB HID usage (0x7xxxx) of an X11 key code (the evdev code plus 8); 0 when unknown.
std::uint64_t hidUsageForX11KeyCode(std::uint32_t keyCode);

// Qt's key event as the remote keyboard reads it; the physical key comes from the native scan
// code on X11 (unknown elsewhere), and Qt's Hangul and Hanja keys get the ids App uses for them.
RemoteKeyboardEvent remoteKeyboardEvent(const QKeyEvent& event);

// Qt's mouse events; none for kinds the view does not send (double clicks count as presses).
std::optional<RemotePointerEvent> remotePointerEvent(const QMouseEvent& event);
// A wheel notch (120 eighths of a degree) scrolls 120 pixels when the device gives no pixel delta.
RemotePointerEvent remotePointerEvent(const QWheelEvent& event);

}  // namespace lumaris::app
