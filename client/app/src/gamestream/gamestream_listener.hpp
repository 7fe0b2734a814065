#pragma once

namespace lumaris::app {

// Calls a listener that may be empty; its failures belong to its owner and are dropped here.
template <typename Callback, typename... Arguments>
void notifyListener(const Callback& callback, const Arguments&... arguments) {
    if (!callback) return;
    try {
        callback(arguments...);
    } catch (...) {
    }
}

}  // namespace lumaris::app
