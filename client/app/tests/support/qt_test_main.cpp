#include <QCoreApplication>

#include <gtest/gtest.h>

// App tests need a Qt application for event loops, timers and networking.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
