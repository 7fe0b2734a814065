/*
 * Builds, sorts and prints capture errors, each made of a domain, a code and a text. The checks
 * compare the domain together with the code, because a number has meaning only inside its domain.
 * The capturer's own errors get their text here from the code, while errors of the stream domain
 * are sorted into those that point to a lost connection and those that end a recovery.
 */
#include "lumaris_capture_errors.hpp"

#include <algorithm>
#include <array>

namespace lumaris::program {

platform::CaptureError lumarisCaptureError(std::int64_t code) {
    namespace e = lumaris_capture_error;
    // Stays for a code without a case below; the code itself is still passed on unchanged.
    const char* description = "Screen capture failed";
    switch (code) {
        case e::kNoDisplay:
            description = "No display is available";
            break;
        case e::kNoUsableFrame:
            description = "Screen capture produced no usable frame within 5 seconds";
            break;
        case e::kStopped:
            description = "Screen capture was stopped";
            break;
        case e::kRecoveredWithoutFrame:
            description = "Recovered capture produced no usable frame within 5 seconds";
            break;
        case e::kRetireTimedOut:
            description = "Timed out while retiring the previous capture stream";
            break;
        case e::kCoolingDown:
            description = "Screen capture is cooling down after the X server stopped responding";
            break;
        case e::kDiscoveryTimedOut:
            description = "Screen discovery did not complete within 5 seconds";
            break;
        case e::kStartTimedOut:
            description = "Capture start did not complete within 5 seconds";
            break;
        default:
            break;
    }
    return platform::CaptureError{kLumarisCaptureErrorDomain, code, description};
}

bool isStreamError(const platform::CaptureError& error, std::int64_t code) {
    return error.domain == platform::kStreamErrorDomain && error.code == code;
}

bool isWindowServerCaptureFailure(const platform::CaptureError& error) {
    return isStreamError(error, stream_error::kConnectionInvalid) ||
           isStreamError(error, stream_error::kConnectionInterrupted) ||
           isStreamError(error, stream_error::kInternalError);
}

bool isRetryableRecoveryError(const std::optional<platform::CaptureError>& error) {
    // Errors of other domains count as retryable whatever their code, so kCoolingDown (-7) from
    // the capturer's own domain answers true.
    if (!error || error->domain != platform::kStreamErrorDomain) return true;
    // These end the recovery: -3817 in the stream domain answers false, while -3805, an
    // interrupted connection, answers true.
    constexpr std::array kFinal = {stream_error::kUserDeclined, stream_error::kMissingEntitlements,
                                   stream_error::kInvalidParameter, stream_error::kUserStopped};
    return std::ranges::find(kFinal, error->code) == kFinal.end();
}

QString describeCaptureError(const platform::CaptureError& error) {
    // For kStopped this gives "Screen capture was stopped (LumarisScreenCaptureKit -4)".
    return QStringLiteral("%1 (%2 %3)")
        .arg(QString::fromStdString(error.description), QString::fromStdString(error.domain))
        .arg(error.code);
}

}  // namespace lumaris::program
