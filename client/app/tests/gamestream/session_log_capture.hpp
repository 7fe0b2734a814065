#pragma once

#include "log_capture.hpp"

namespace lumaris::app::testing {

// Collects the records of the GameStream session's logger, debug ones included, as
// "<LEVEL> <message>", while it exists. One at a time per process.
class SessionLogCapture : public LogCapture {
public:
    SessionLogCapture();

    bool contains(const QString& line) const { return lines().contains(line); }
};

}  // namespace lumaris::app::testing
