#pragma once

#include "app/endprogram.h"
#include "tests/support/child.h"

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace testsupport {
// A test that reaches EndProgram by accident would otherwise end with status
// 0 and count as passed.
[[noreturn]] inline void UnexpectedEnd()
{
    std::fputs("FAIL: EndProgram reached inside a test case\n", stderr);
    std::fflush(nullptr);
    _exit(3);
}
} // namespace testsupport

// Like QTEST_MAIN for widget tests, plus child scenarios (which end the
// program normally) and a guard against EndProgram in the test cases.
#define KRV_TEST_MAIN(TestClass)                                                                   \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QApplication app(argc, argv);                                                              \
        const int child = testsupport::MaybeRunChild(argc, argv);                                  \
        if (child >= 0)                                                                            \
            return child;                                                                          \
        app::SetEndProgramHandler(&testsupport::UnexpectedEnd);                                    \
        TestClass tc;                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
