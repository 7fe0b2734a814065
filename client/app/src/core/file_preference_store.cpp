#include "core/file_preference_store.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace lumaris::app {
namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(device.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    map = document.object().toVariantMap();
    return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
    return device.write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson()) >= 0;
}

QSettings::Format jsonFormat() {
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return format;
}

// QSettings replaces the file through a temporary copy that takes over the permissions of the file
// it replaces, so an owner-only file stays owner-only.
std::expected<void, QString> ensureOwnerOnlyFile(const QString& path) {
    QFile file(path);
    if (file.exists()) {
        if (!file.setPermissions(kOwnerOnly)) {
            return std::unexpected(QStringLiteral("cannot restrict %1: %2").arg(path, file.errorString()));
        }
        return {};
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly)) {
        return std::unexpected(QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
    }
    return {};
}

std::expected<void, QString> setAsideUnreadable(const QString& path) {
    const QString aside = path + QStringLiteral(".unreadable");
    QFile::remove(aside);
    if (!QFile::rename(path, aside))
        return std::unexpected(QStringLiteral("cannot move aside unreadable %1").arg(path));
    return ensureOwnerOnlyFile(path);
}

}  // namespace

std::expected<std::unique_ptr<FilePreferenceStore>, QString> FilePreferenceStore::open(const QString& path) {
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory)) return std::unexpected(QStringLiteral("cannot create directory %1").arg(directory));
    if (auto ready = ensureOwnerOnlyFile(path); !ready) return std::unexpected(ready.error());

    auto settings = std::make_unique<QSettings>(path, jsonFormat());
    if (settings->status() == QSettings::FormatError) {
        settings.reset();
        if (auto aside = setAsideUnreadable(path); !aside) return std::unexpected(aside.error());
        settings = std::make_unique<QSettings>(path, jsonFormat());
    }
    if (settings->status() != QSettings::NoError) return std::unexpected(QStringLiteral("cannot read %1").arg(path));
    return std::unique_ptr<FilePreferenceStore>(new FilePreferenceStore(std::move(settings)));
}

FilePreferenceStore::FilePreferenceStore(std::unique_ptr<QSettings> settings) : settings_(std::move(settings)) {}

std::optional<QVariant> FilePreferenceStore::value(const QString& key) const {
    QVariant stored = settings_->value(key);
    if (!stored.isValid()) return std::nullopt;
    return stored;
}

bool FilePreferenceStore::setValue(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
    return commit();
}

bool FilePreferenceStore::remove(const QString& key) {
    settings_->remove(key);
    return commit();
}

bool FilePreferenceStore::reload() {
    return commit();
}

bool FilePreferenceStore::commit() {
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}

}  // namespace lumaris::app
