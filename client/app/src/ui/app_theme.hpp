#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QWidget;

namespace lumaris::app {

// One of the application's two themes, generated from the seed colour.
struct ThemeData {
    bool dark = false;
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    // Cards and the fill of text fields.
    QColor container;
    QColor outline;
    QColor error;
    QPalette palette;
    QString styleSheet;
};

// The light and dark themes from the seed colour red 99, green 102, blue 241: cards rounded 12
// without outline, buttons and filled fields rounded 8, centred titles; the dark one on grey 15
// with cards and fields on grey 26.
class AppTheme {
public:
    static ThemeData light();
    static ThemeData dark();
    // The one that follows the system's colour scheme.
    static ThemeData system();
};

// Applies `theme` to the application: `root`, everything inside it and every window that opens
// from it.
void applyTheme(QWidget& root, const ThemeData& theme);

}  // namespace lumaris::app
