#pragma once

#include <QString>

#include "core/clipboard_content.hpp"

namespace lumaris::app {

// "text:<length>:<hash>" or "png:<length>:<hash of every byte>", stable within the process. The
// whole picture is hashed: two pictures of one length often begin alike.
QString hostClipboardFingerprint(const ClipboardContent& content);

}  // namespace lumaris::app
