#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Tests of widgets need the widget application; offscreen unless the environment says otherwise.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
