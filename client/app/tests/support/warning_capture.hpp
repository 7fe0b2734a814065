#pragma once

#include "log_capture.hpp"

namespace lumaris::app::testing {

// Keeps the warnings Qt logs, from any thread, while it lives. One at a time per process.
class WarningCapture : public LogCapture {
public:
    WarningCapture()
        : LogCapture([](QtMsgType type, const QMessageLogContext&, const QString& message) -> std::optional<QString> {
              if (type != QtWarningMsg) return std::nullopt;
              return message;
          }) {}

    QStringList warnings() const { return lines(); }
};

}  // namespace lumaris::app::testing
