#pragma once

#include <QStringList>

// The krvserver command line.
namespace server {

// Exit codes.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailure = 1; // database or network failure
inline constexpr int ExitUsage = 2;   // unknown sub-command or option, missing value

// args without the program name. Runs "serve" until the process ends;
// needs a QCoreApplication.
int RunCli(const QStringList &args);

} // namespace server
