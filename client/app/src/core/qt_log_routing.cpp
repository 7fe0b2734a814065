/*
 * Forwards Qt's process-wide log messages to a LogService while a QtLogRouting object lives. The
 * constructor publishes the log pointer before it installs the handler, and the destructor puts
 * the previous handler back before it clears the pointer. A message that finds no pointer is
 * dropped.
 */
#include "core/qt_log_routing.hpp"

#include <atomic>

#include "core/log_service.hpp"

namespace lumaris::app {
namespace {

// Qt's message handler is process-wide; so is the log it feeds.
std::atomic<LogService*> routedLog{nullptr};

void routeMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LogService* log = routedLog.load();
    if (log == nullptr) return;
    const QString tag = QString::fromUtf8(context.category != nullptr ? context.category : "default");
    switch (type) {
        case QtDebugMsg:
            return;
        case QtInfoMsg:
            log->info(tag, message);
            return;
        case QtWarningMsg:
            log->warning(tag, message);
            return;
        case QtCriticalMsg:
        case QtFatalMsg:
            log->error(tag, message);
            // Qt ends the process once the handler returns from a fatal message, so the record
            // must be written out now.
            if (type == QtFatalMsg) log->flush();
            return;
    }
}

}  // namespace

QtLogRouting::QtLogRouting(LogService& log) {
    routedLog.store(&log);
    previous_ = qInstallMessageHandler(routeMessage);
}

QtLogRouting::~QtLogRouting() {
    qInstallMessageHandler(previous_);
    routedLog.store(nullptr);
}

}  // namespace lumaris::app
