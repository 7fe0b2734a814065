#pragma once

#include <QJsonValue>

#include <cstdint>
#include <optional>

namespace lumaris::app {

// The value of a JSON number that is finite and whole (2 and 2.0, not 2.5), when it fits in 64 bits.
std::optional<std::int64_t> wholeJsonNumber(const QJsonValue& value);

}  // namespace lumaris::app
