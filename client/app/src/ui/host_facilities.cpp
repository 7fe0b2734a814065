/*
 * Probes the display, the sound server and the home folder, and turns each finding into a flag
 * with a text for the user. The check gathers all three afresh on each call, while the summary
 * only reads a finished result and so does no blocking work.
 */
#include "ui/host_facilities.hpp"

#include <unistd.h>

#include <QStringList>

#include <cerrno>
#include <cstring>

#include "platform_services.hpp"
#include "ui/host_services.hpp"

namespace lumaris::app {
namespace {

// The detail is the found value on success and the error text otherwise; error() may only be read
// when there is no value.
HostFacility facility(const std::expected<std::string, std::string>& found) {
    return {found.has_value(), QString::fromStdString(found ? *found : found.error())};
}

}  // namespace

HostFacility hostFilesFacility(const std::string& home, const std::string& desktop) {
    if (home.empty()) return {false, QStringLiteral("No home folder: viewers can neither browse nor send files")};
    // On a folder, read permission lets its names be listed and execute permission lets its
    // entries be reached, so browsing needs both.
    if (::access(home.c_str(), R_OK | X_OK) != 0) {
        return {false, QStringLiteral("%1 cannot be read: %2")
                           .arg(QString::fromStdString(home), QString::fromLocal8Bit(std::strerror(errno)))};
    }
    return {true, QStringLiteral("Viewers browse %1 and send files to %2")
                      .arg(QString::fromStdString(home), QString::fromStdString(desktop))};
}

HostFacilities checkHostFacilities() {
    const platform::PlatformCheck platform = platform::check_default_platform();
    const HostFileLocations files = HostServicesParts::userFileLocations();
    return {.display = facility(platform.display),
            .sound = facility(platform.sound),
            .files = hostFilesFacility(files.home, files.desktop)};
}

QString hostFacilitiesSummary(const std::optional<HostFacilities>& facilities) {
    if (!facilities) return QStringLiteral("Checking...");
    QStringList missing;
    if (!facilities->display.available) missing << QStringLiteral("X display");
    if (!facilities->sound.available) missing << QStringLiteral("Sound server");
    if (!facilities->files.available) missing << QStringLiteral("Home folder");
    if (missing.isEmpty()) return QStringLiteral("X display, sound server and home folder available");
    // With display and sound missing this reads "X display · Sound server unavailable".
    return missing.join(QStringLiteral(" · ")) + QStringLiteral(" unavailable");
}

}  // namespace lumaris::app
