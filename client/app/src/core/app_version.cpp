#include "core/app_version.hpp"

namespace lumaris::app {

QString installedAppVersion() {
    return QStringLiteral(LUMARIS_APP_VERSION "+" LUMARIS_BUILD_NUMBER);
}

}  // namespace lumaris::app
