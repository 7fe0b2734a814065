/*
 * Opens a page through the given opener and turns a refusal or a standard exception into one
 * message for the user.
 */
#include "ui/update_prompt.hpp"

#include <QLoggingCategory>

#include "core/update_check.hpp"

namespace lumaris::app {

QString openDownloadPage(const UrlOpener& openUrl, const QString& pageUrl) {
    const QString failure =
        QStringLiteral("Could not open the download page. Open ") + pageUrl + QStringLiteral(" manually.");
    try {
        if (openUrl(QUrl(pageUrl))) return {};
    } catch (const std::exception& error) {
        // The exception's text goes to the log; the user sees the same message as after a plain
        // refusal.
        qCWarning(updateServiceLog).noquote() << "Opening the download page failed" << error.what();
    }
    return failure;
}

}  // namespace lumaris::app
