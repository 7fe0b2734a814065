#pragma once

#include <QPoint>
#include <QRect>
#include <QString>

#include <expected>
#include <optional>

namespace lumaris::app {

// Where a new window opened from the window at `openerFrame` goes: 40 pixels down and right of it,
// or up and left where that would leave the `available` area, so that it never hides its opener.
QPoint newWindowOrigin(const QRect& openerFrame, const QRect& available);

// Starts another, independent instance of this program as a secondary window: `executable` (this
// program's own file) with the argument "--new-window", detached, its window placed at `origin`
// when one is given. The error's text when it could not start.
std::expected<void, QString> openNewWindow(const QString& executable, std::optional<QPoint> origin = std::nullopt);
// The same for the running program, opened from the window at `openerFrame`.
std::expected<void, QString> openNewWindowOfThisProgram(const QRect& openerFrame);

}  // namespace lumaris::app
