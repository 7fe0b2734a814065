/*
 * Checks shared library files against the Debian packages that the program's own library list
 * names. The paths come from ldd's output for a binary or from the memory map of a running
 * process; dpkg then tells which package owns each. Files left without a listed owner come back as
 * readable lines, so an empty result means that nothing is missing. All of it parses printed text,
 * and so needs a system with ldd, dpkg and /proc.
 */
#include "licences_page_check.hpp"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include "ui/open_source_libraries.hpp"

namespace lumaris::app::testing {
namespace {

const QSet<QString> kTestBuildOnly{"libasan8", "libubsan1"};

// The names dpkg may list a file under: the path itself, where its links lead, and, the system's
// /lib being /usr/lib, the other of the two.
QStringList pathsOf(const QString& file) {
    QStringList paths{file, QFileInfo(file).canonicalFilePath()};
    // Loops over a copy because the body appends to the list. "/usr/lib/libz.so.1" adds
    // "/lib/libz.so.1", and the other way round.
    for (const QString& path : QStringList(paths)) {
        if (path.startsWith(u"/usr/lib/")) paths << path.mid(4);
        if (path.startsWith(u"/lib/")) paths << QStringLiteral("/usr") + path;
    }
    // canonicalFilePath() is empty for a file that does not exist.
    paths.removeAll(QString());
    paths.removeDuplicates();
    return paths;
}

// The Debian package that owns each of `files`, empty for a file that none owns.
QMap<QString, QString> owningPackages(const QStringList& files) {
    QStringList queried;
    for (const QString& file : files) queried << pathsOf(file);
    queried.removeDuplicates();
    QMap<QString, QString> owners;
    // One dpkg call serves all the paths. Spellings it does not know give no line on standard
    // output, and the exit code is not looked at, so the owners of the others are still read.
    const QString listing = commandOutput(QStringLiteral("dpkg"), QStringList{QStringLiteral("-S")} + queried);
    for (const QString& line : listing.split(u'\n')) {
        const qsizetype separator = line.indexOf(QStringLiteral(": /"));
        if (separator < 0) continue;
        // "libc6:amd64: /lib/libc.so.6" is split at ": /" into the path, from its slash on, and
        // the package name "libc6", its architecture cut off so that it compares equal to a plain
        // package name.
        owners.insert(line.mid(separator + 2), line.left(separator).section(u':', 0, 0));
    }
    QMap<QString, QString> byFile;
    for (const QString& file : files) {
        QString owner;
        for (const QString& path : pathsOf(file)) {
            // The first spelling with an owner wins, beginning with the path as given.
            if (owner.isEmpty()) owner = owners.value(path);
        }
        byFile.insert(file, owner);
    }
    return byFile;
}

}  // namespace

QString commandOutput(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // A program that cannot be started also ends here, with an empty text.
    if (!process.waitForFinished(60000)) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

QStringList linkedSharedLibraries(const QString& binary) {
    QStringList files;
    // Takes the path from "libz.so.1 => /lib/libz.so.1 (0x7f00)". Lines without an arrow and an
    // absolute path, such as those of the vdso or of a library not found, do not match.
    static const QRegularExpression resolved(QStringLiteral(R"(=> (/\S+) \()"));
    for (const QString& line : commandOutput(QStringLiteral("ldd"), {binary}).split(u'\n')) {
        const auto match = resolved.match(line);
        if (match.hasMatch()) files << match.captured(1);
    }
    return files;
}

QStringList mappedSharedLibraries(qint64 processId) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(processId));
    if (!maps.open(QIODevice::ReadOnly)) return {};
    // Address, permissions, offset, device and inode, then the path, which may hold spaces.
    static const QRegularExpression mapping(QStringLiteral(R"(^(?:\S+\s+){5}(/.*[^/]\.so(?:\.[0-9.]+)?)$)"));
    QStringList files;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const auto match = mapping.match(QString::fromUtf8(line));
        if (match.hasMatch()) files << match.captured(1);
    }
    // A library is mapped in several segments, each with a line of its own.
    files.removeDuplicates();
    return files;
}

QStringList librariesMissingFromTheLicencesPage(const QStringList& files) {
    QSet<QString> listed;
    for (const OpenSourceLibrary& library : openSourceLibraries()) {
        for (const QString& package : library.packages) listed.insert(package);
    }
    QStringList missing;
    const QMap<QString, QString> owners = owningPackages(files);
    // The map yields each file once, in path order, whatever the order or repeats in the input.
    for (const auto& [file, package] : owners.asKeyValueRange()) {
        if (package.isEmpty()) {
            missing << QStringLiteral("no Debian package owns ") + file;
        } else if (!listed.contains(package) && !kTestBuildOnly.contains(package)) {
            missing << file + QStringLiteral(" of ") + package;
        }
    }
    return missing;
}

}  // namespace lumaris::app::testing
