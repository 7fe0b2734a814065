#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::program::testing {

// This process's environment with DISPLAY naming `display`, for an X client started on it.
QProcessEnvironment environmentOnDisplay(const QString& display);

// Runs an X tool (xdotool, xclip's reader…) on `display` and waits at most 20 s for it; its
// standard output, trimmed, when it exited with status 0.
std::optional<QString> runOnDisplay(const QString& display, const QString& tool, const QStringList& arguments);

// `xdotool search` on `display`: the first window found, or nothing when none matched. A search
// walks every window and dies of an X error when one of them goes meanwhile, as windows do while
// a program changes screens; such a search is made again.
std::optional<QString> findWindow(const QString& display, const QStringList& arguments);

}  // namespace lumaris::program::testing
