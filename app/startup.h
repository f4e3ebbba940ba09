#pragma once

#include <functional>

namespace app {

// Shows the main menu modally and returns when it has closed.
using MainMenuRunner = std::function<void()>;

// The program's entry: program folder, instance lock, settings and INI
// switches, then the main menu. Returns the process exit status.
int StartUp(const MainMenuRunner &runMainMenu);

} // namespace app
