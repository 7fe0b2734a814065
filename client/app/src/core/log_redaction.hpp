#pragma once

#include <QString>

namespace lumaris::app {

// Replaces the value of every "token=" parameter (so also "launch_token=", "access_token=" ...)
// and of every "Bearer " credential with "<redacted>", in any letter case.
QString redactSecrets(const QString& message);

}  // namespace lumaris::app
