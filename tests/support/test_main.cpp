#include <gtest/gtest.h>

#include <QCoreApplication>

// Every test program gets a QCoreApplication so that Qt objects, timers and processes work.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
