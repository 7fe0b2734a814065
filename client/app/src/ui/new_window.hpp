#pragma once

#include <QString>

#include <expected>

namespace lumaris::app {

// Starts another, independent instance of this program as a secondary window: `executable` (this
// program's own file) with the single argument "--new-window", detached. The error's text when it
// could not start.
std::expected<void, QString> openNewWindow(const QString& executable);
// The same for the running program.
std::expected<void, QString> openNewWindowOfThisProgram();

}  // namespace lumaris::app
