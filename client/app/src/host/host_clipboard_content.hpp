#pragma once

#include <QString>

#include "core/clipboard_content.hpp"

namespace lumaris::app {

// "text:<length>:<hash>" or "png:<length>:<hash of the first 256 bytes>": two PNGs of one length
// that begin alike count as the same content. Stable within the process.
QString hostClipboardFingerprint(const ClipboardContent& content);

}  // namespace lumaris::app
