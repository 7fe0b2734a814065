#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "host/native_bridge.hpp"

namespace lumaris::app {
namespace {

TEST(NativeBridge, OpensTheLibraryAndInitialisesItOnce) {
    NativeBridge bridge(QStringLiteral(LUMARIS_NATIVE_LIBRARY_PATH));
    EXPECT_FALSE(bridge.isInitialized());
    ASSERT_TRUE(bridge.initialize().has_value());
    EXPECT_TRUE(bridge.isInitialized());
    EXPECT_TRUE(bridge.initialize().has_value());
}

TEST(NativeBridge, AMissingLibraryOrInitialisationFunctionFailsWithItsReason) {
    const QTemporaryDir empty;
    NativeBridge missing(empty.filePath(QStringLiteral("liblumaris_native.so")));
    const auto absent = missing.initialize();
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, NativeBridgeError::Kind::LibraryUnavailable);
    EXPECT_TRUE(absent.error().message().startsWith(QStringLiteral("Failed to load dynamic library: ")));
    EXPECT_TRUE(absent.error().message().contains(empty.path())) << absent.error().message().toStdString();
    EXPECT_FALSE(missing.isInitialized());

    // A library that is there but is not this one.
    NativeBridge foreign(QStringLiteral("libm.so.6"));
    const auto wrong = foreign.initialize();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, NativeBridgeError::Kind::SymbolMissing);
    EXPECT_TRUE(wrong.error().message().startsWith(QStringLiteral("Failed to look up symbol: lumaris_init: ")));
}

TEST(NativeBridge, TheBundledLibraryLiesTwoLevelsAboveTheExecutable) {
    const QString path = bundledNativeLibraryPath();
    EXPECT_TRUE(path.endsWith(QStringLiteral("/Frameworks/liblumaris_native.so"))) << path.toStdString();
    EXPECT_FALSE(path.contains(QStringLiteral(".."))) << "the path is clean";
}

}  // namespace
}  // namespace lumaris::app
