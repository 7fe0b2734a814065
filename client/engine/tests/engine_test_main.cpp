#include <QCoreApplication>

#include <gtest/gtest.h>

// Channels deliver through the Qt event loop, so the tests need an application on the main thread.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
