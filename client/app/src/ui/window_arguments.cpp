/*
 * Turns the arguments into the window's role and target in one pass, then formats both, with the
 * raw arguments, as a line of text.
 */
#include "ui/window_arguments.hpp"

namespace lumaris::app {
namespace {

const QString kNewWindow = QStringLiteral("--new-window");
const QString kMonitorWindow = QStringLiteral("--monitor-window=");

}  // namespace

WindowArguments parseSecondaryWindowArgs(const QStringList& arguments) {
    WindowArguments window;
    for (const QString& argument : arguments) {
        if (argument == kNewWindow) {
            window.isSecondaryWindow = true;
        } else if (argument.startsWith(kMonitorWindow)) {
            // Set before the target is read, so "--monitor-window=" alone still makes a secondary
            // window.
            window.isSecondaryWindow = true;
            const QString target = argument.mid(kMonitorWindow.size()).trimmed();
            // An empty value leaves an earlier target standing: "--monitor-window=a
            // --monitor-window=" keeps "a".
            if (!target.isEmpty()) window.monitorWindowTarget = target;
        }
    }
    return window;
}

QString describeWindowMode(const WindowArguments& window, const QStringList& arguments) {
    // One arg() call fills all three places at once, so a "%1" inside a target stays as typed.
    return QStringLiteral("Window mode: secondary=%1 monitorTarget=%2 args=[%3]")
        .arg(window.isSecondaryWindow ? QStringLiteral("true") : QStringLiteral("false"),
             window.monitorWindowTarget.value_or(QStringLiteral("(none)")), arguments.join(QStringLiteral(", ")));
}

}  // namespace lumaris::app
