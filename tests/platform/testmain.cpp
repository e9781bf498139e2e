// QtDBus needs a QCoreApplication; the tests themselves run no event loop of it.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The logging tests set their own rules; a developer's would win over them.
    qunsetenv("QT_LOGGING_RULES");
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
