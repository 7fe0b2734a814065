/*
 * Installs a Qt message handler for an object's lifetime and stores the lines its filter returns.
 * Qt takes a plain function as handler, so record() finds the object through a process-wide
 * pointer.
 */
#include "log_capture.hpp"

#include <atomic>

namespace lumaris::app::testing {
namespace {

std::atomic<LogCapture*> activeCapture{nullptr};

}  // namespace

LogCapture::LogCapture(Keep keep) : keep_(std::move(keep)) {
    // Set before the handler is installed, so that the first message already finds the capture;
    // the destructor undoes the two in reverse.
    activeCapture.store(this);
    previous_ = qInstallMessageHandler(record);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(previous_);
    activeCapture.store(nullptr);
}

QStringList LogCapture::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

void LogCapture::clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

void LogCapture::record(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LogCapture* capture = activeCapture.load();
    if (capture == nullptr) return;
    // The filter runs outside the lock, so threads that log at the same time may be in it
    // together.
    std::optional<QString> line = capture->keep_(type, context, message);
    if (!line) return;
    const std::lock_guard lock(capture->mutex_);
    capture->lines_ << std::move(*line);
}

}  // namespace lumaris::app::testing
