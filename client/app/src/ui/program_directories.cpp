#include "ui/program_directories.hpp"

#include <QStandardPaths>

namespace lumaris::app {
namespace {

ProgramDirectory programDirectory(QStandardPaths::StandardLocation base, QStandardPaths::StandardLocation own) {
    const QString trusted = QStandardPaths::writableLocation(base);
    const QString path = QStandardPaths::writableLocation(own);
    // Should the program's directory not lie below the base one, only its parent is trusted.
    return {path.startsWith(trusted + u'/') ? trusted : QString(), path};
}

}  // namespace

ProgramDirectories programDirectories() {
    return {
        .configuration = programDirectory(QStandardPaths::GenericConfigLocation, QStandardPaths::AppConfigLocation),
        .data = programDirectory(QStandardPaths::GenericDataLocation, QStandardPaths::AppDataLocation),
        .cache = programDirectory(QStandardPaths::GenericCacheLocation, QStandardPaths::CacheLocation),
    };
}

}  // namespace lumaris::app
