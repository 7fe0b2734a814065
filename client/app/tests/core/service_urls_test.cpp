/*
 * Checks the service addresses that the build supplies, how a stored address is cleaned before
 * paths are appended to it, and the table of stream resolutions. The tests call free functions on
 * fixed input and share no state.
 */
#include "core/service_urls.hpp"

#include <gtest/gtest.h>

#include "core/resolution_preset.hpp"
#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

TEST(ServiceUrls, TheBuildRetiresBothSchemesOfEachEarlierHost) {
    const ServiceUrlConfig config = buildServiceUrlConfig();
    EXPECT_TRUE(config.defaultBaseUrl.startsWith(QStringLiteral("https://")));
    ASSERT_EQ(config.retiredBaseUrls.size(), 4);
    for (const QString& retired : config.retiredBaseUrls) {
        // Upper case and an added slash must not hide a retired address, so matching has to ignore
        // both.
        EXPECT_EQ(normalizeStoredServerUrl(retired.toUpper() + QStringLiteral("/"), config), config.defaultBaseUrl);
    }
}

TEST(ServiceUrls, EveryPathJoinsTheBaseUrlWithOneSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://service.example", "https://service.example"},
        {"https://service.example/", "https://service.example"},
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
        {"  https://service.example/api/ ", "https://service.example/api"},
    };
    for (const auto& [stored, base] : cases) EXPECT_EQ(serviceBaseUrl(QString::fromLatin1(stored)), base) << stored;
}

TEST(ResolutionPresets, ComeLargestFirstAndAreFoundByExactName) {
    QStringList names;
    for (const ResolutionPreset& preset : resolutionPresets()) names << preset.name;
    EXPECT_EQ(names, (QStringList{QStringLiteral("4K"), QStringLiteral("1440p"), QStringLiteral("1080p"),
                                  QStringLiteral("720p"), QStringLiteral("480p")}));
    // At 16:9, 480 lines would be 853.3 pixels wide; the preset uses the even number 854.
    EXPECT_EQ(findResolutionPreset(u"480p")->width, 854);
    EXPECT_FALSE(findResolutionPreset(u"1080P").has_value());
    // Native is a valid setting but no preset, so callers must handle the empty result before
    // reading a width.
    EXPECT_FALSE(findResolutionPreset(kNativeResolution).has_value());
}

}  // namespace
}  // namespace lumaris::app
