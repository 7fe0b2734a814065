#pragma once

#include <QLoggingCategory>
#include <QString>

namespace lumaris::app {

// The named logger of the viewer session.
Q_DECLARE_LOGGING_CATEGORY(remoteSessionLog)

// Lines that go to the console only, prefixed "[RemoteSession] ".
void printRemoteSessionLine(const QString& line);

}  // namespace lumaris::app
