#pragma once

#include <QString>

namespace lumaris::app {

// The installed application's version and build number, as "<version>+<build>".
QString installedAppVersion();

}  // namespace lumaris::app
