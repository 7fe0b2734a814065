/*
 * Hands out the version and build number from string-literal macros, which the compiler joins for
 * the combined form.
 */
#include "core/app_version.hpp"

namespace lumaris::app {

QString installedAppVersion() {
    return QStringLiteral(LUMARIS_APP_VERSION "+" LUMARIS_BUILD_NUMBER);
}

QString installedPackageVersion() {
    return QStringLiteral(LUMARIS_APP_VERSION);
}

QString installedBuildNumber() {
    return QStringLiteral(LUMARIS_BUILD_NUMBER);
}

}  // namespace lumaris::app
