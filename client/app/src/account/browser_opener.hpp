#pragma once

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <expected>
#include <functional>

namespace lumaris::app {

// Opens a URL in the user's web browser; the error's text when the browser could not be opened.
using BrowserOpener = std::function<QCoro::Task<std::expected<void, QString>>(QUrl url)>;

// The system's way: the desktop's URL opener ("xdg-open" on the search path). Its verdict is its
// exit status; an opener still running after `verdictWait` has handed the address to a browser
// that runs in the foreground, and is left to end with it.
QCoro::Task<std::expected<void, QString>> openInSystemBrowser(
    QUrl url, std::chrono::milliseconds verdictWait = std::chrono::seconds(5));

}  // namespace lumaris::app
