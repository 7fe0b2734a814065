// The process's resident memory and its peak since the peak was last reset, from /proc: how much
// memory a step takes at its height, not only what it keeps.
#pragma once

#include <fstream>
#include <optional>
#include <string>

namespace lumaris::bench {

// Makes the peak start again from the memory resident now.
inline void resetPeakResidentMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A figure of /proc/self/status in MiB ("VmRSS" now, "VmHWM" the peak); nothing when it is missing.
inline std::optional<double> residentMiB(const std::string& field = "VmRSS") {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) != 0) continue;
        return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return std::nullopt;
}

}  // namespace lumaris::bench
