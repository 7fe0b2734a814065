#pragma once

#include <QString>

namespace lumaris::app {

// The installed application's version and build number, as "<version>+<build>".
QString installedAppVersion();

// Its parts: the version ("<major>.<minor>.<patch>") and the build number.
QString installedPackageVersion();
QString installedBuildNumber();

}  // namespace lumaris::app
