#pragma once

#include <QLoggingCategory>

namespace lumaris::app {

// The named logger of host mode's lifecycle and GameStream publication.
Q_DECLARE_LOGGING_CATEGORY(hostServiceLog)
// The named logger of the clipboard synchronisation with a viewer.
Q_DECLARE_LOGGING_CATEGORY(hostClipboardLog)

}  // namespace lumaris::app
