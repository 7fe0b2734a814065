#pragma once

#include <QLoggingCategory>
#include <QString>

namespace lumaris::app {

// The named logger of the signaling client.
Q_DECLARE_LOGGING_CATEGORY(signalingServiceLog)

// Lines that go to the console only, prefixed "[SignalingService] ".
void printSignalingLine(const QString& line);

}  // namespace lumaris::app
