#pragma once

#include <QString>

#include <optional>
#include <string>

namespace lumaris::app {

// One thing that hosting stands on, as this computer has it now.
struct HostFacility {
    bool available = false;
    // What is used, or why it is missing.
    QString detail;

    bool operator==(const HostFacility&) const = default;
};

// What hosting stands on here: the X display that the screen is captured from and input is sent
// to, the sound server that the computer's sound is recorded from, and the home folder that the
// file service lets viewers reach.
struct HostFacilities {
    HostFacility display;
    HostFacility sound;
    HostFacility files;

    bool operator==(const HostFacilities&) const = default;
};

// Finds them as the host would. Blocks while the X server and the sound server answer (a few
// seconds at most) and the file system does: never on the UI loop.
HostFacilities checkHostFacilities();

// The home folder's part, for the file service's `home` and `desktop` (an empty home: none).
HostFacility hostFilesFacility(const std::string& home, const std::string& desktop);

// "X display, sound server and home folder available", or the names of those missing followed by
// " unavailable"; "Checking..." while nothing is known yet.
QString hostFacilitiesSummary(const std::optional<HostFacilities>& facilities);

}  // namespace lumaris::app
