#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "await_task.hpp"
#include "ui/new_window.hpp"

namespace lumaris::app {
namespace {

TEST(NewWindowTest, StartsTheGivenExecutableWithOnlyTheNewWindowArgument) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString record = dir.filePath(QStringLiteral("arguments"));
    const QString program = dir.filePath(QStringLiteral("lumaris remote"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(
        QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(record).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    ASSERT_TRUE(openNewWindow(program).has_value());
    ASSERT_TRUE(testing::waitUntil([&] { return QFile::exists(record); }));
    QFile written(record);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "--new-window|");
}

TEST(NewWindowTest, AProgramThatCannotStartGivesItsReason) {
    const auto started = openNewWindow(QStringLiteral("/nonexistent/lumaris_remote"));
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(started.error().isEmpty());
}

}  // namespace
}  // namespace lumaris::app
