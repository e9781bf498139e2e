// QtDBus needs a QCoreApplication; the tests themselves run no event loop of it.
#include "tests/support/fakebluez.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The logging tests set their own rules; a developer's would win over them.
    qunsetenv("QT_LOGGING_RULES");
    // A fake BlueZ that did not start or refused a call fails the running test, which goes on.
    mmp::test::FakeBluez::setFailureHandler(
        [](const QString& what) { ADD_FAILURE() << "fakebluez: " << what.toStdString(); });
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
