#include "account/browser_opener.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>

#include <QCoroTimer>

#include <memory>
#include <optional>

namespace lumaris::app {
namespace {

constexpr std::chrono::milliseconds kVerdictStep(50);

}  // namespace

QCoro::Task<std::expected<void, QString>> openInSystemBrowser(QUrl url, std::chrono::milliseconds verdictWait) {
    const QString opener = QStringLiteral("xdg-open");
    // Owned by the application: an opener that outlives this wait ends with the browser it runs.
    auto* process = new QProcess(QCoreApplication::instance());
    const auto failure = std::make_shared<std::optional<QString>>();
    QObject::connect(process, &QProcess::finished, process,
                     [failure, process, opener](int code, QProcess::ExitStatus status) {
                         if (status != QProcess::NormalExit || code != 0)
                             *failure = QStringLiteral("%1 failed with status %2")
                                            .arg(opener)
                                            .arg(status == QProcess::NormalExit ? code : -1);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [failure, process, opener](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) return;
                         *failure = QStringLiteral("could not start ") + opener;
                         process->deleteLater();
                     });
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(opener, {url.toString(QUrl::FullyEncoded)});
    // The verdict comes from the process's signals; looked at in short steps so that an opener
    // that keeps running is left to run.
    const QPointer<QProcess> watched(process);
    for (auto waited = std::chrono::milliseconds(0); waited < verdictWait && watched && !*failure;
         waited += kVerdictStep)
        co_await QCoro::sleepFor(kVerdictStep);
    if (*failure) co_return std::unexpected(**failure);
    co_return {};
}

}  // namespace lumaris::app
