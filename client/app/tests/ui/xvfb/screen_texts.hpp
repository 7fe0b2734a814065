/*
 * Gathers the texts of the labels and buttons below a root widget and orders them by each widget's
 * top-left corner in the root's coordinates, so that a whole screen compares with one list.
 */
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

namespace lumaris::app::testing {

// Every text a widget tree shows, top to bottom and left to right.
inline QStringList textsOf(const QWidget& root) {
    std::vector<std::pair<QPoint, QString>> texts;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&root)) continue;
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
        if (!text.isEmpty()) texts.emplace_back(widget->mapTo(&root, QPoint(0, 0)), text);
    }
    // Height decides before x: a text at y 10, x 200 precedes one at y 12, x 0.
    std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first.y(), a.first.x()) < std::pair(b.first.y(), b.first.x());
    });
    QStringList ordered;
    for (const auto& [position, text] : texts) ordered << text;
    return ordered;
}

}  // namespace lumaris::app::testing
