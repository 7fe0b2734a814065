#include "ui/new_window.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <algorithm>

namespace lumaris::app {
namespace {

constexpr int kCascade = 40;

// One coordinate of the new window's corner: after its opener's, else before it, within the area.
int cascaded(int opener, int extent, int first, int last) {
    const int after = opener + kCascade;
    if (after + extent - 1 <= last) return after;
    return std::max(first, opener - kCascade);
}

}  // namespace

QPoint newWindowOrigin(const QRect& openerFrame, const QRect& available) {
    return {cascaded(openerFrame.x(), openerFrame.width(), available.left(), available.right()),
            cascaded(openerFrame.y(), openerFrame.height(), available.top(), available.bottom())};
}

std::expected<void, QString> openNewWindow(const QString& executable, std::optional<QPoint> origin) {
    // The program's own file by path, never a name looked up on PATH.
    QProcess process;
    process.setProgram(executable);
    QStringList arguments;
    // Qt's own option places the first window; the program reads "--new-window".
    if (origin)
        arguments << QStringLiteral("-qwindowgeometry") << QStringLiteral("+%1+%2").arg(origin->x()).arg(origin->y());
    arguments << QStringLiteral("--new-window");
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) return std::unexpected(process.errorString());
    return {};
}

std::expected<void, QString> openNewWindowOfThisProgram(const QRect& openerFrame) {
    const QScreen* screen = QGuiApplication::screenAt(openerFrame.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    std::optional<QPoint> origin;
    if (screen != nullptr) origin = newWindowOrigin(openerFrame, screen->availableGeometry());
    return openNewWindow(QCoreApplication::applicationFilePath(), origin);
}

}  // namespace lumaris::app
