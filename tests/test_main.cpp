#include "platform/MainThread.h"
#include "platform/widgets/Application.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The program's own application object, so errors escaping event handlers behave as in the program.
    kelvaro::TApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the program ends: no thread is left behind.
    kelvaro::EndMainThreadCalls();
    kelvaro::test::StopTestEngine();
    return result;
}
