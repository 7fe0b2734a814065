#pragma once

#include <QStringList>

#include <functional>

#include "engine_view_controller.hpp"

namespace lumaris::program {

// Whether App's entry point, given these arguments (those after the program path), opens a
// secondary window.
using SecondaryWindowTest = std::function<bool(const QStringList& arguments)>;

// The program's process: the application, its delegate, the main window running App through
// `entrypoint`, until the application quits. A launch that opens no secondary window is the
// profile's one main instance; while another process is that, the launch reopens that one's
// window instead and ends at once. Returns the exit status.
int applicationMain(int argc, char** argv, AppEntrypoint entrypoint, SecondaryWindowTest opensSecondaryWindow);

}  // namespace lumaris::program
