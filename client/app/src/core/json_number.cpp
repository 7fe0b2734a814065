#include "core/json_number.hpp"

#include <QVariant>

#include <cmath>

namespace lumaris::app {

std::optional<std::int64_t> wholeJsonNumber(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    // Qt keeps integers that fit exactly; read them as such rather than through a double.
    if (value.toVariant().typeId() == QMetaType::LongLong) return value.toInteger();
    const double number = value.toDouble();
    // 2^63 is the first double past the range.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

}  // namespace lumaris::app
