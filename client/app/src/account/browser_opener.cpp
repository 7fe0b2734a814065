#include "account/browser_opener.hpp"

#include <QProcess>

namespace lumaris::app {

std::expected<void, QString> openInSystemBrowser(const QUrl& url) {
    const QString opener = QStringLiteral("xdg-open");
    if (!QProcess::startDetached(opener, {url.toString(QUrl::FullyEncoded)})) {
        return std::unexpected(QStringLiteral("could not start ") + opener);
    }
    return {};
}

}  // namespace lumaris::app
