#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

// What the command line says about this process's window, fixed once at start.
struct WindowArguments {
    // A secondary viewer window: it never hosts and ends its process when closed.
    bool isSecondaryWindow = false;
    // The device a monitor window connects to at once.
    std::optional<QString> monitorWindowTarget;

    bool operator==(const WindowArguments&) const = default;
};

// "--new-window" and "--monitor-window=<target>" (trimmed; a later one replaces an earlier
// target, an empty one leaves none) make a secondary window; other arguments are ignored.
WindowArguments parseSecondaryWindowArgs(const QStringList& arguments);

// "Window mode: secondary=<bool> monitorTarget=<target or (none)> args=[a, b]".
QString describeWindowMode(const WindowArguments& window, const QStringList& arguments);

}  // namespace lumaris::app
