#include "ui/new_window.hpp"

#include <QCoreApplication>
#include <QProcess>

namespace lumaris::app {

std::expected<void, QString> openNewWindow(const QString& executable) {
    // The program's own file by path, never a name looked up on PATH.
    QProcess process;
    process.setProgram(executable);
    process.setArguments({QStringLiteral("--new-window")});
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) return std::unexpected(process.errorString());
    return {};
}

std::expected<void, QString> openNewWindowOfThisProgram() {
    return openNewWindow(QCoreApplication::applicationFilePath());
}

}  // namespace lumaris::app
