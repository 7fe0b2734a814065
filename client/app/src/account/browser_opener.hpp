#pragma once

#include <QString>
#include <QUrl>

#include <expected>
#include <functional>

namespace lumaris::app {

// Opens a URL in the user's web browser; the error text when the browser could not be started.
using BrowserOpener = std::function<std::expected<void, QString>(const QUrl& url)>;

// The system's way: the desktop's URL opener ("xdg-open"), started detached.
std::expected<void, QString> openInSystemBrowser(const QUrl& url);

}  // namespace lumaris::app
