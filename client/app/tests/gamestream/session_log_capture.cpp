#include "session_log_capture.hpp"

#include <QLoggingCategory>

#include <atomic>
#include <cstring>

namespace lumaris::app::testing {
namespace {

std::atomic<SessionLogCapture*> active{nullptr};

const char* levelOf(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return "DEBUG";
        case QtInfoMsg:
            return "INFO";
        case QtWarningMsg:
            return "WARN";
        case QtCriticalMsg:
        case QtFatalMsg:
            return "ERROR";
    }
    return "?";
}

}  // namespace

SessionLogCapture::SessionLogCapture() {
    QLoggingCategory::setFilterRules(QStringLiteral("GameStreamSession.debug=true"));
    active.store(this);
    previous_ = qInstallMessageHandler(record);
}

SessionLogCapture::~SessionLogCapture() {
    qInstallMessageHandler(previous_);
    active.store(nullptr);
}

QStringList SessionLogCapture::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

void SessionLogCapture::record(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    SessionLogCapture* capture = active.load();
    if (capture == nullptr || context.category == nullptr || std::strcmp(context.category, "GameStreamSession") != 0) {
        return;
    }
    const std::lock_guard lock(capture->mutex_);
    capture->lines_.append(QString::fromLatin1(levelOf(type)) + u' ' + message);
}

}  // namespace lumaris::app::testing
