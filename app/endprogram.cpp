#include "app/endprogram.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace app {
namespace {
EndProgramHandler g_handler = nullptr;
}

void SetEndProgramHandler(EndProgramHandler handler)
{
    g_handler = handler;
}

void EndProgram()
{
    if (g_handler)
        g_handler();
    std::fflush(nullptr);
    // _exit skips static destructors, which would run while windows and event
    // loops are still on the stack.
    _exit(0);
}

} // namespace app
