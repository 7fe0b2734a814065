#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "xvfb_server.hpp"

namespace lumaris::bench {

// Starts an X server of the benchmark's own and points Qt at it; without one, Qt draws offscreen.
// The display, when the server came up.
inline std::optional<std::string> useOwnXServer(lumaris::testing::XvfbServer& server) {
    auto display = lumaris::testing::XvfbServer::start(server);
    if (display) setenv("DISPLAY", display->c_str(), 1);
    setenv("QT_QPA_PLATFORM", display ? "xcb" : "offscreen", 1);
    return display;
}

}  // namespace lumaris::bench
