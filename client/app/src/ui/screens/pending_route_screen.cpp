/*
 * Builds a bare page with a title centred at the top and empty space below it. The constructor
 * gets the title from titleFor, which looks the route name up in a fixed table.
 */
#include "ui/screens/pending_route_screen.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include <array>
#include <utility>

namespace lumaris::app {
namespace {

constexpr std::array<std::pair<const char*, const char*>, 6> kTitles{{
    {"home", "Home"},
    {"host", "Host Mode"},
    {"devices", "My Devices"},
    {"settings", "Settings"},
    {"remote", "Remote Session"},
    {"files", "Files"},
}};

}  // namespace

QString PendingRouteScreen::titleFor(const QString& routeName) {
    for (const auto& [name, title] : kTitles) {
        if (routeName == QLatin1String(name)) return QString::fromUtf8(title);
    }
    // A name outside the table is its own title: "foo" gives "foo", so the bar is blank only for
    // an empty name.
    return routeName;
}

PendingRouteScreen::PendingRouteScreen(const QString& routeName, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    auto* title = new QLabel(titleFor(routeName));
    title->setObjectName(QStringLiteral("appBarTitle"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addStretch();
}

}  // namespace lumaris::app
