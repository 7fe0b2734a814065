/*
 * Starts a shell script in place of the program to see which arguments openNewWindow really
 * passes, and checks newWindowOrigin on plain rectangles. The script records its arguments in a
 * temporary directory, where the test waits for them, since the new process runs on its own.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "await_task.hpp"
#include "ui/new_window.hpp"

namespace lumaris::app {
namespace {

// The arguments a new window of a stand-in program was started with, each followed by "|".
QByteArray argumentsOfANewWindow(std::optional<QPoint> origin) {
    QTemporaryDir dir;
    EXPECT_TRUE(dir.isValid());
    const QString record = dir.filePath(QStringLiteral("arguments"));
    const QString program = dir.filePath(QStringLiteral("lumaris remote"));
    QFile script(program);
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    // Written under another name and then moved, so that the record is complete as soon as it
    // exists.
    script.write(
        QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(record).toUtf8());
    // Closed before the start, as Linux refuses to execute a file that is still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    EXPECT_TRUE(openNewWindow(program, origin).has_value());
    EXPECT_TRUE(testing::waitUntil([&] { return QFile::exists(record); }));
    QFile written(record);
    return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
}

TEST(NewWindowTest, StartsTheGivenExecutableWithOnlyTheNewWindowArgument) {
    EXPECT_EQ(argumentsOfANewWindow(std::nullopt), "--new-window|");
}

TEST(NewWindowTest, APlacedWindowIsPlacedWithQtsOwnOption) {
    EXPECT_EQ(argumentsOfANewWindow(QPoint(140, 90)), "-qwindowgeometry|+140+90|--new-window|");
}

TEST(NewWindowTest, ANewWindowCascadesFromItsOpenerAndStaysOnTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    EXPECT_EQ(newWindowOrigin(QRect(100, 50, 1100, 760), screen), QPoint(140, 90));
    // A step of 40 would end at 800 + 40 + 1100 = 1940, past 1920, so the window steps back by 40
    // instead.
    EXPECT_EQ(newWindowOrigin(QRect(800, 300, 1100, 760), screen), QPoint(760, 260)) << "no room after it";
    EXPECT_EQ(newWindowOrigin(QRect(10, 20, 1920, 1080), screen), QPoint(0, 0)) << "no room either side";
    EXPECT_EQ(newWindowOrigin(QRect(2000, 100, 800, 600), QRect(1920, 0, 1280, 1024)), QPoint(2040, 140));
}

TEST(NewWindowTest, AProgramThatCannotStartGivesItsReason) {
    const auto started = openNewWindow(QStringLiteral("/nonexistent/lumaris_remote"));
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(started.error().isEmpty());
}

}  // namespace
}  // namespace lumaris::app
