#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace lumaris::app {

// Asks the desktop to open a URL with its default handler; false when it could not.
using UrlOpener = std::function<bool(const QUrl& url)>;

// Opens the download page; when the desktop cannot, answers the text the error bar shows
// ("Could not open the download page. Open <page> manually."), else the empty text.
QString openDownloadPage(const UrlOpener& openUrl, const QString& pageUrl);

}  // namespace lumaris::app
