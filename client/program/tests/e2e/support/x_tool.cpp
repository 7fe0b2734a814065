/*
 * Runs command-line X tools as child processes with DISPLAY pointing at a chosen server, and turns
 * their outcome into an optional output. runOnDisplay() and findWindow() share the same start and
 * the same test of success; findWindow() adds the retry.
 */
#include "x_tool.hpp"

#include <QProcess>

namespace lumaris::program::testing {

QProcessEnvironment environmentOnDisplay(const QString& display) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    return environment;
}

namespace {

constexpr int kXToolLimitMs = 20000;

void startOnDisplay(QProcess& process, const QString& display, const QString& tool, const QStringList& arguments) {
    process.setProcessEnvironment(environmentOnDisplay(display));
    process.start(tool, arguments);
}

// A tool that cannot start, overruns the limit or crashes counts as failed, just as one with a
// non-zero status does.
bool finishedCleanly(QProcess& process) {
    return process.waitForFinished(kXToolLimitMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

}  // namespace

std::optional<QString> runOnDisplay(const QString& display, const QString& tool, const QStringList& arguments) {
    QProcess process;
    startOnDisplay(process, display, tool, arguments);
    if (!finishedCleanly(process)) return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

std::optional<QString> findWindow(const QString& display, const QStringList& arguments) {
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        QProcess process;
        startOnDisplay(process, display, QStringLiteral("xdotool"), QStringList{QStringLiteral("search")} + arguments);
        if (finishedCleanly(process)) return QString::fromUtf8(process.readAllStandardOutput()).section(u'\n', 0, 0);
        // Only an X error earns another attempt, five in all at most; a search that simply matched
        // nothing ends here at once.
        if (!process.readAllStandardError().contains("X Error of failed request")) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace lumaris::program::testing
