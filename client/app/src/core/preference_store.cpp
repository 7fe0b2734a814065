/*
 * Puts typed access on top of the untyped key-value store and turns its optional and bool results
 * into std::expected. Each read fetches the value once, returns an empty optional as a success
 * when the key is absent, and checks the stored type before converting. That order keeps
 * QVariant's lenient conversions from turning text into a number or a flag. Writes and removals
 * pass straight through, with false mapped to WriteFailed.
 */
#include "core/preference_store.hpp"

#include <cmath>

namespace lumaris::app {
namespace {

std::optional<qint64> asInteger(const QVariant& value) {
    switch (value.typeId()) {
        // These types fit into qint64 whole. An unsigned 64-bit value may not, so it falls to the
        // default case and is refused.
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            return value.toLongLong();
        case QMetaType::Double: {
            // A hand-edited file may spell an integer as 10000.0.
            const double number = value.toDouble();
            // The truncation test refuses fractions such as 2.5, and NaN, which equals nothing.
            // The bound lies just under 2^53, up to which a double holds integers exactly; it also
            // stops infinity and huge values before the cast, which would be undefined for them.
            if (std::trunc(number) == number && std::abs(number) < 9.0e15) return static_cast<qint64>(number);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

QString message(PreferenceError error) {
    switch (error) {
        case PreferenceError::WrongType:
            return QStringLiteral("stored value has the wrong type");
        case PreferenceError::WriteFailed:
            return QStringLiteral("preference store could not be written");
    }
    return {};
}

std::expected<std::optional<QString>, PreferenceError> readString(const PreferenceStore& store, const QString& key) {
    const auto value = store.value(key);
    if (!value) return std::nullopt;
    if (value->typeId() != QMetaType::QString) return std::unexpected(PreferenceError::WrongType);
    return value->toString();
}

std::expected<std::optional<qint64>, PreferenceError> readInt(const PreferenceStore& store, const QString& key) {
    const auto value = store.value(key);
    if (!value) return std::nullopt;
    const auto integer = asInteger(*value);
    if (!integer) return std::unexpected(PreferenceError::WrongType);
    return integer;
}

std::expected<std::optional<bool>, PreferenceError> readBool(const PreferenceStore& store, const QString& key) {
    const auto value = store.value(key);
    if (!value) return std::nullopt;
    if (value->typeId() != QMetaType::Bool) return std::unexpected(PreferenceError::WrongType);
    return value->toBool();
}

std::expected<void, PreferenceError> writePreference(PreferenceStore& store, const QString& key,
                                                     const QVariant& value) {
    if (!store.setValue(key, value)) return std::unexpected(PreferenceError::WriteFailed);
    return {};
}

std::expected<void, PreferenceError> removePreference(PreferenceStore& store, const QString& key) {
    if (!store.remove(key)) return std::unexpected(PreferenceError::WriteFailed);
    return {};
}

}  // namespace lumaris::app
