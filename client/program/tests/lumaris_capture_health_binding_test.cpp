/*
 * Checks that the capture health binding attaches to the bundled native library only once the app
 * has loaded it, and neither loads it nor accepts a copy from elsewhere. The steps build on one
 * another within a single process: first nothing is loaded, then a foreign copy, then the real
 * library.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <dlfcn.h>

#include "capture_test_support.hpp"
#include "lumaris_capture_health_binding.hpp"

namespace lumaris::program {
namespace {

TEST(LumarisCaptureHealthBinding, BindsOnlyTheLibraryThatAppLoadedFromTheBundle) {
    const QString frameworks = testing::nativeFrameworksDirectory();
    const QString bundled = frameworks + QStringLiteral("/liblumaris_native.so");
    // RTLD_NOLOAD returns a handle only if the library is already resident, so this asks without
    // loading.
    if (dlopen(QFile::encodeName(bundled).constData(), RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        GTEST_SKIP() << "an earlier test of this process loaded the library";
    }
    LumarisCaptureHealthBinding binding(frameworks);
    EXPECT_FALSE(binding.resolve());
    EXPECT_EQ(binding.beginStart(), 0u);
    EXPECT_FALSE(binding.status());
    EXPECT_EQ(dlopen(QFile::encodeName(bundled).constData(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "binding never loads the library";

    // Another copy puts the same names in the process's global symbol scope; it is not App's.
    QTemporaryDir elsewhere;
    const QString copy = elsewhere.filePath(QStringLiteral("liblumaris_native.so"));
    ASSERT_TRUE(QFile::copy(bundled, copy));
    ASSERT_NE(dlopen(QFile::encodeName(copy).constData(), RTLD_NOW | RTLD_GLOBAL), nullptr);
    // A lookup by name alone would succeed from here on; the refusals below show that the
    // library's origin counts.
    ASSERT_NE(dlsym(RTLD_DEFAULT, "lumaris_macos_capture_health_begin_start"), nullptr);
    EXPECT_FALSE(binding.resolve());
    EXPECT_FALSE(LumarisCaptureHealthBinding(QString()).resolve());

    ASSERT_TRUE(testing::loadNativeLibraryAsApp());
    EXPECT_TRUE(binding.resolve());
    const auto token = binding.beginStart();
    EXPECT_NE(token, 0u);
    ASSERT_TRUE(binding.status());
    EXPECT_EQ(binding.status()->transition_in_flight, 1);
    binding.finishTransition(token);
    EXPECT_EQ(binding.status()->transition_in_flight, 0);
}

}  // namespace
}  // namespace lumaris::program
