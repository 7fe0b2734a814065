#pragma once

#include <QString>
#include <QVariant>

#include <expected>
#include <optional>

namespace lumaris::app {

// The application's key-value preference store. Values keep their type (text, integer, bool).
// It holds secrets (sign-in tokens, PINs), so its backing file is readable by the owner only.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    // The stored value, or nothing when the key is absent.
    virtual std::optional<QVariant> value(const QString& key) const = 0;
    // Each write has reached the backing store when it returns true.
    virtual bool setValue(const QString& key, const QVariant& value) = 0;
    virtual bool remove(const QString& key) = 0;
    // Reads the backing store again, so that what it now holds is checked rather than what this
    // process wrote. False when it cannot be read.
    virtual bool reload() { return true; }
};

enum class PreferenceError { WrongType, WriteFailed };

QString message(PreferenceError error);

// Typed reads: nothing when the key is absent, an error when it holds another type.
std::expected<std::optional<QString>, PreferenceError> readString(const PreferenceStore& store, const QString& key);
std::expected<std::optional<qint64>, PreferenceError> readInt(const PreferenceStore& store, const QString& key);
std::expected<std::optional<bool>, PreferenceError> readBool(const PreferenceStore& store, const QString& key);

std::expected<void, PreferenceError> writePreference(PreferenceStore& store, const QString& key, const QVariant& value);
std::expected<void, PreferenceError> removePreference(PreferenceStore& store, const QString& key);

}  // namespace lumaris::app
