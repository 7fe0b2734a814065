/*
 * Filters error reports before they are logged and sent. Repeats and overlapping calls only raise
 * a count; an accepted report is logged, preceded by that count, and then awaited at the crash
 * service. A plain flag, held across that wait, keeps a second report out.
 */
#include "core/crash_reporter.hpp"

namespace lumaris::app {
namespace {

constexpr auto kRepeatWindow = std::chrono::seconds(10);
const QString kTag = QStringLiteral("CrashService");

}  // namespace

CrashReporter::CrashReporter(LogService& log, Clock& clock, CrashService& service)
    : log_(log), clock_(clock), service_(service) {}

QCoro::Task<> CrashReporter::report(QString error, std::optional<QString> stackTrace, QString context) {
    if (reporting_) {
        ++suppressed_;
        co_return;
    }
    QString key = context + u'|' + error;
    const auto now = clock_.steadyNow();
    // Only the last accepted report is compared, and a dropped repeat does not renew lastTime_.
    // The same error once a second is accepted at 0 s, dropped from 1 to 9 s and accepted again at
    // 10 s.
    if (key == lastKey_ && lastTime_ && now - *lastTime_ < kRepeatWindow) {
        ++suppressed_;
        co_return;
    }
    lastKey_ = std::move(key);
    lastTime_ = now;
    reporting_ = true;
    try {
        co_await process(std::move(error), std::move(stackTrace), std::move(context));
    } catch (...) {
        // A crash report must never raise another uncaught error.
    }
    reporting_ = false;
}

QCoro::Task<> CrashReporter::process(QString error, std::optional<QString> stackTrace, QString context) {
    if (suppressed_ > 0) {
        log_.warning(kTag, QStringLiteral("Suppressed %1 repeated error(s)").arg(suppressed_));
        suppressed_ = 0;
    }
    // Once through the named logger and once directly, so the line survives a missing routing.
    const QString crash = QStringLiteral("CRASH: ") + error;
    qCCritical(crashServiceLog).noquote() << crash;
    log_.error(kTag, crash);
    if (stackTrace) {
        const QString stack = QStringLiteral("Stack trace:\n") + *stackTrace;
        qCCritical(crashServiceLog).noquote() << stack;
        log_.error(kTag, stack);
    }
    log_.error(kTag, QStringLiteral("Context: ") + context);
    // Flushed before the wait for the service, so the log does not depend on its outcome.
    log_.flush();
    co_await service_.reportCrash(std::move(context), std::move(error), std::move(stackTrace));
}

}  // namespace lumaris::app
