/*
 * Checks how a Device is read from the directory's JSON, which name it shows and which icon stands
 * for its platform. The reading cases start from one valid object and change a single key each
 * time, so a refusal can be put down to that key.
 */
#include "account/device.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

// Holds the required keys and a last_seen, but leaves out is_online, has_pin and display_name, so
// that their defaults can be checked.
QJsonObject deviceJson() {
    return QJsonDocument::fromJson(R"({"id":"d-1","access_id":"123456789","name":"studio","platform":"macos",
                                       "last_seen":"2024-05-12T08:00:00.250Z"})")
        .object();
}

TEST(Device, ReadsTheDirectorysObjectAndRefusesAMissingOrMistypedRequiredKey) {
    const auto device = Device::fromJson(deviceJson());
    ASSERT_TRUE(device.has_value()) << device.error().toStdString();
    EXPECT_EQ(device->accessId, QStringLiteral("123456789"));
    EXPECT_EQ(device->lastSeen, QDateTime(QDate(2024, 5, 12), QTime(8, 0, 0, 250), Qt::UTC));
    EXPECT_FALSE(device->isOnline);
    EXPECT_FALSE(device->hasPin);
    EXPECT_EQ(device->displayName, std::nullopt);

    struct Case {
        const char* key;
        QJsonValue value;
        bool readable;
    };
    // Undefined removes the key. A null is refused for the required name but accepted for has_pin,
    // and a present value of the wrong type is refused even where the key is optional. Times may
    // carry an offset instead of Z.
    const Case cases[] = {
        {"id", QJsonValue::Undefined, false},
        {"access_id", 123456789, false},
        {"name", QJsonValue::Null, false},
        {"platform", QJsonValue::Undefined, false},
        {"last_seen", QStringLiteral("yesterday"), false},
        {"last_seen", QStringLiteral("2024-05-12T10:00:00+02:00"), true},
        {"is_online", QStringLiteral("true"), false},
        {"is_online", true, true},
        {"has_pin", QJsonValue::Null, true},
        {"display_name", 5, false},
        {"display_name", QStringLiteral("Studio"), true},
    };
    for (const Case& c : cases) {
        QJsonObject json = deviceJson();
        if (c.value.isUndefined()) {
            json.remove(QLatin1String(c.key));
        } else {
            json.insert(QLatin1String(c.key), c.value);
        }
        EXPECT_EQ(Device::fromJson(json).has_value(), c.readable) << c.key;
    }
    // A value that is not an object at all is refused too.
    EXPECT_FALSE(Device::fromJson(QJsonValue(QStringLiteral("d-1"))).has_value());
}

TEST(Device, TheLabelPrefersANonBlankDisplayName) {
    Device device{.name = QStringLiteral("studio")};
    EXPECT_EQ(device.label(), QStringLiteral("studio"));
    // A name of spaces only counts as blank, so the label falls back to the plain name.
    device.displayName = QStringLiteral("  ");
    EXPECT_EQ(device.label(), QStringLiteral("studio"));
    device.displayName = QStringLiteral("Studio Mac");
    EXPECT_EQ(device.label(), QStringLiteral("Studio Mac"));
}

TEST(Device, ThePlatformIconIgnoresLetterCase) {
    // Unknown and empty platforms share the general laptop icon.
    const std::pair<const char*, const char*> cases[] = {
        {"Windows", "🖥️"}, {"linux", "🐧"}, {"MacOS", "🍎"}, {"android", "📱"},
        {"iOS", "📱"},           {"beos", "💻"},  {"", "💻"},
    };
    for (const auto& [platform, icon] : cases) {
        EXPECT_EQ(Device{.platform = QString::fromUtf8(platform)}.platformIcon(), QString::fromUtf8(icon)) << platform;
    }
}

}  // namespace
}  // namespace lumaris::app
