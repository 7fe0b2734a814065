#pragma once

namespace lumaris::app {

// How the host answered a control command (restart, Ctrl+Alt+Del, a display mode): indeterminate
// when no answer came in time.
enum class HostControlCommandResult { Accepted, Rejected, Indeterminate };

}  // namespace lumaris::app
