#pragma once

#include <QLoggingCategory>

// The server's diagnostics: failures, refused logins, resource trouble.
// What the commands print as their result ("listening on HOST:PORT",
// "order N") is output, not log, and stays on stdout.
Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace server {

enum class Verbosity
{
    Quiet,   // warnings and errors only
    Normal,  // also what the server does (information)
    Verbose, // also debug detail
};

// The category's levels and the line format; QT_LOGGING_RULES and
// QT_MESSAGE_PATTERN in the environment still win, as Qt documents.
void SetUpLogging(Verbosity verbosity, bool withTime);

} // namespace server
