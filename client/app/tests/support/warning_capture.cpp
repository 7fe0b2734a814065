/*
 * Collects Qt's warnings through a global message handler, which finds the live capture by an
 * atomic pointer because a handler takes no context argument.
 */
#include "warning_capture.hpp"

#include <atomic>

namespace lumaris::app::testing {
namespace {

std::atomic<WarningCapture*> activeCapture{nullptr};

}  // namespace

WarningCapture::WarningCapture() {
    // Set before the handler goes in, so that the first message already finds its capture; the
    // destructor undoes both in reverse.
    activeCapture.store(this);
    previous_ = qInstallMessageHandler(record);
}

WarningCapture::~WarningCapture() {
    qInstallMessageHandler(previous_);
    activeCapture.store(nullptr);
}

QStringList WarningCapture::warnings() const {
    const std::lock_guard lock(mutex_);
    return warnings_;
}

void WarningCapture::clear() {
    const std::lock_guard lock(mutex_);
    warnings_.clear();
}

void WarningCapture::record(QtMsgType type, const QMessageLogContext&, const QString& message) {
    WarningCapture* capture = activeCapture.load();
    if (capture == nullptr || type != QtWarningMsg) return;
    const std::lock_guard lock(capture->mutex_);
    capture->warnings_ << message;
}

}  // namespace lumaris::app::testing
