#pragma once

// Connects GLib signals to handlers whose C++ data the signal's closure owns (typically a
// std::weak_ptr to the object that handles the event, so a handler running on a GStreamer
// thread while its object goes away finds nothing instead of freed memory). Internal.

#include <glib-object.h>

#include <utility>

namespace lumaris::webrtc::gst {

template <typename Held>
gulong connectHeld(gpointer instance, const char* signal, GCallback handler, Held held) {
    return g_signal_connect_data(
        instance, signal, handler, new Held(std::move(held)),
        [](gpointer data, GClosure*) { delete static_cast<Held*>(data); }, GConnectFlags{});
}

// The data a handler connected with connectHeld receives as its user_data.
template <typename Held>
Held& held(gpointer userData) {
    return *static_cast<Held*>(userData);
}

template <typename Held>
void deleteHeld(gpointer data) {
    delete static_cast<Held*>(data);
}

}  // namespace lumaris::webrtc::gst
