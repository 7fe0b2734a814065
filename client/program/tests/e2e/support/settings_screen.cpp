#include "settings_screen.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "await_task.hpp"

namespace lumaris::program::testing {
namespace {

using app::testing::waitUntil;
using std::chrono::seconds;

// From the window's top left: the "Connection Mode" tile, the radio buttons of its picker's first
// and last options, and the app bar's back button.
const QPoint kConnectionModeTile(540, 567);
const QPoint kAutoOption(371, 362);
const QPoint kWebRtcOnlyOption(371, 475);
const QPoint kBackButton(23, 28);

// The settings button at the right end of the home screen's app bar.
QPoint settingsAction(QRect window) {
    return QPoint(window.right() - 8 - 15, window.top() + 28);
}

QString storedMode(const ProgramInstance& viewer) {
    QFile file(viewer.home() + QStringLiteral("/config/Kestrix/Lumaris Remote/preferences.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(u"connectionMode").toString();
}

}  // namespace

bool chooseConnectionMode(ProgramInstance& viewer, const QString& mode) {
    const auto window = viewer.mainWindowGeometry();
    if (!window) {
        ADD_FAILURE() << "no main window";
        return false;
    }
    const bool picking = waitUntil(
        [&] {
            // The settings screen's app bar has nothing where the home screen's has its button.
            viewer.click(settingsAction(*window));
            viewer.click(window->topLeft() + kConnectionModeTile);
            return waitUntil([&] { return viewer.shows(QStringLiteral("Connection Mode")); }, seconds(2));
        },
        seconds(20));
    if (!picking) {
        ADD_FAILURE() << "no connection mode picker";
        return false;
    }
    const QPoint option = mode == u"webrtc" ? kWebRtcOnlyOption : kAutoOption;
    if (!viewer.click(window->topLeft() + option) ||
        !waitUntil([&] { return storedMode(viewer) == mode; }, seconds(10))) {
        ADD_FAILURE() << "the mode is " << storedMode(viewer).toStdString();
        return false;
    }
    return viewer.click(window->topLeft() + kBackButton);
}

}  // namespace lumaris::program::testing
