#include "ui/host_facilities.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "qt_printers.hpp"

namespace lumaris::app {
namespace {

// The home folder as the file service would serve it: none, one that is not there, and one that is.
TEST(HostFacilities, TheHomeFolderIsShownAsTheFileServiceServesIt) {
    const QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const std::string there = home.path().toStdString();
    const struct {
        std::string home;
        bool available;
        QString detail;
    } cases[] = {
        {"", false, "No home folder: viewers can neither browse nor send files"},
        {"/nonexistent/ann", false, "/nonexistent/ann cannot be read: No such file or directory"},
        {there, true, QStringLiteral("Viewers browse %1 and send files to %1/Desktop").arg(home.path())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        EXPECT_EQ(hostFilesFacility(c.home, c.home + "/Desktop"), (HostFacility{c.available, c.detail}));
    }
}

}  // namespace
}  // namespace lumaris::app
