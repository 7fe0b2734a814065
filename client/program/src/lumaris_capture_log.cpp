/*
 * Writes both kinds of line at info level under one category; noquote keeps Qt from putting the
 * text in quotation marks.
 */
#include "lumaris_capture_log.hpp"

namespace lumaris::program {

Q_LOGGING_CATEGORY(lcLumarisCapture, "lumaris.capture")

void logScreenCapture(const QString& message) {
    qCInfo(lcLumarisCapture).noquote() << QStringLiteral("[LumarisScreenCaptureKit] ") + message;
}

void logH264(const QString& message) {
    qCInfo(lcLumarisCapture).noquote() << QStringLiteral("[LumarisH264] ") + message;
}

}  // namespace lumaris::program
