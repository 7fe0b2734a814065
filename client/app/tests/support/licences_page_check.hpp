#pragma once

#include <QString>
#include <QStringList>

#include "qt_printers.hpp"

namespace lumaris::app::testing {

// What `program` with `arguments` writes to its standard output, once it ended within a minute.
QString commandOutput(const QString& program, const QStringList& arguments);

// The shared libraries that `binary` loads, as the dynamic linker finds them here (ldd).
QStringList linkedSharedLibraries(const QString& binary);

// The shared libraries and loadable modules that the process maps now, as /proc lists them.
QStringList mappedSharedLibraries(qint64 processId);

// What of `files` the licences page leaves out: each file that no Debian package owns, and each
// whose package the page does not name ("<file> of <package>"). The sanitizer runtimes that test
// builds link are left aside: a shipped build has none.
QStringList librariesMissingFromTheLicencesPage(const QStringList& files);

}  // namespace lumaris::app::testing
