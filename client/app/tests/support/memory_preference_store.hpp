#pragma once

#include <QMap>
#include <QSet>

#include "core/preference_store.hpp"

namespace lumaris::app::testing {

// A preference store in memory whose writes can be made to fail, or to be lost when the store is
// reloaded (a write that never reached the disk).
class MemoryPreferenceStore final : public PreferenceStore {
public:
    std::optional<QVariant> value(const QString& key) const override {
        const auto found = visible_.constFind(key);
        if (found == visible_.cend()) return std::nullopt;
        return *found;
    }
    bool setValue(const QString& key, const QVariant& value) override {
        if (failingWrites.contains(key)) return false;
        visible_.insert(key, value);
        if (!lostWrites.contains(key)) durable_.insert(key, value);
        return true;
    }
    bool remove(const QString& key) override {
        if (failingWrites.contains(key)) return false;
        visible_.remove(key);
        if (!lostWrites.contains(key)) durable_.remove(key);
        return true;
    }
    bool reload() override {
        visible_ = durable_;
        return true;
    }

    QSet<QString> failingWrites;
    QSet<QString> lostWrites;

private:
    QMap<QString, QVariant> visible_;
    QMap<QString, QVariant> durable_;
};

}  // namespace lumaris::app::testing
