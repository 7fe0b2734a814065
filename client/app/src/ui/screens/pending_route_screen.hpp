#pragma once

#include <QWidget>

namespace lumaris::app {

// Stands for a route whose screen this program does not have yet: its title in the app bar.
class PendingRouteScreen final : public QWidget {
public:
    // The title of the route named `routeName` ("home", "host", "devices", "settings", "remote",
    // "files").
    static QString titleFor(const QString& routeName);

    explicit PendingRouteScreen(const QString& routeName, QWidget* parent = nullptr);
};

}  // namespace lumaris::app
