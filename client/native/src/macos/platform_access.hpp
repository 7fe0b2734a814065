#pragma once

#include <memory>

#include "platform_services.hpp"

namespace lumaris::native::macos {

// The platform facilities of this process: chosen on first use (make_default_platform) unless
// some were installed before. Callers take a reference for the length of one operation, so a
// replacement never pulls a facility from under a running call.
std::shared_ptr<const platform::PlatformServices> current_platform();

// Replaces the process's facilities; tests and embedders call it before the operations they drive.
void install_platform(platform::PlatformServices services);

}  // namespace lumaris::native::macos
