#pragma once

class QLabel;
class QLayout;
#include <QString>

namespace lumaris::app {

// Empties `layout`: its layouts go now, its widgets are hidden and deleted on the next turn.
void clearLayout(QLayout& layout);

// A label in the theme's role `role` ("muted", "strong", "sectionTitle", ...), wrapping its text.
QLabel* roleLabel(const QString& text, const QString& role = {});

}  // namespace lumaris::app
