#pragma once

namespace app {

// Ends the process at once with exit status 0, from any depth of nested
// modal windows and event loops. Nothing is saved: every file is closed
// after each operation and the system releases the instance lock.
[[noreturn]] void EndProgram();

// Tests that must never reach EndProgram install a handler that fails loudly;
// the handler must not return.
using EndProgramHandler = void (*)();
void SetEndProgramHandler(EndProgramHandler handler);

} // namespace app
