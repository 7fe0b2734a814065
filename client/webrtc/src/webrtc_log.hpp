/*
 * Declares the logging category for the sources that write to it.
 */
#pragma once

#include <QLoggingCategory>

namespace lumaris::webrtc {

Q_DECLARE_LOGGING_CATEGORY(lcWebRtc)

}  // namespace lumaris::webrtc
