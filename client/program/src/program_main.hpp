#pragma once

#include "engine_view_controller.hpp"

namespace lumaris::program {

// The program's process: the application, its delegate, the main window running App through
// `entrypoint`, until the application quits. A plain launch while the same profile's program runs
// reopens that one's window instead and ends at once. Returns the exit status.
int applicationMain(int argc, char** argv, AppEntrypoint entrypoint);

}  // namespace lumaris::program
