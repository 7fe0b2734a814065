/*
 * Empties layouts for a rebuild and makes labels that the style sheet finds by object name.
 */
#include "ui/widgets/layout_helpers.hpp"

#include <QLabel>
#include <QLayout>
#include <QWidget>

namespace lumaris::app {

void clearLayout(QLayout& layout) {
    while (QLayoutItem* item = layout.takeAt(0)) {
        if (QLayout* inner = item->layout()) clearLayout(*inner);
        // Later: the widget may be the one whose signal led here.
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop; hiding takes the widget off the screen now.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QLabel* roleLabel(const QString& text, const QString& role) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    // Names from outside are shown literally, never read as markup.
    label->setTextFormat(Qt::PlainText);
    if (!role.isEmpty()) label->setObjectName(role);
    return label;
}

}  // namespace lumaris::app
