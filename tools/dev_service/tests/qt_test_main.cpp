#include <QCoreApplication>

#include <gtest/gtest.h>

// Tests that serve the double on loopback need a Qt application for sockets and timers.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
