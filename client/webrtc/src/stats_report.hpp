#pragma once

#include "webrtc_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaris::webrtc {

using StatsValue = std::variant<bool, std::int64_t, double, std::string>;

// One statistics object, with the standard type names ("inbound-rtp", "candidate-pair",
// "codec"...) and camelCase member names ("bytesReceived", "framesDecoded").
struct RtcStats {
    std::string id;
    std::string type;
    double timestamp = 0;  // milliseconds
    std::map<std::string, StatsValue, std::less<>> values;

    // A number member (integers read as numbers too); nothing when absent or not a number.
    std::optional<double> number(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
};

class StatsReport {
public:
    StatsReport() = default;
    explicit StatsReport(std::vector<RtcStats> stats) : stats_(std::move(stats)) {}

    const std::vector<RtcStats>& all() const { return stats_; }
    std::vector<const RtcStats*> ofType(std::string_view type) const;
    const RtcStats* byId(std::string_view id) const;

private:
    std::vector<RtcStats> stats_;
};

using StatsResult = std::expected<StatsReport, Error>;

}  // namespace lumaris::webrtc
