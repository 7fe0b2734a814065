#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

#include "core/clock.hpp"
#include "core/crash_service.hpp"
#include "core/log_service.hpp"

namespace lumaris::app {

// Receives every uncaught error of App (from the entry point's hooks), logs it, drops repeats and
// hands it to the crash service. One report is processed at a time; reports that arrive meanwhile,
// and a repeat of the same context and error within 10 s, are dropped and counted, and the count
// is logged with the next processed report. Lives on the UI thread.
class CrashReporter {
public:
    CrashReporter(LogService& log, Clock& clock, CrashService& service);

    // Callers do not wait for it; it never throws.
    QCoro::Task<> report(QString error, std::optional<QString> stackTrace, QString context);

private:
    QCoro::Task<> process(QString error, std::optional<QString> stackTrace, QString context);

    LogService& log_;
    Clock& clock_;
    CrashService& service_;
    bool reporting_ = false;
    QString lastKey_;
    std::optional<std::chrono::steady_clock::time_point> lastTime_;
    int suppressed_ = 0;
};

}  // namespace lumaris::app
