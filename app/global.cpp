/*
 * Holds the process's single AppState and builds paths beside the program.
 */
#include "app/global.h"

namespace app {

AppState &Global()
{
    static AppState state;
    return state;
}

QString LocalFile(QStringView name)
{
    // AppPath already ends in a separator, so the name is appended directly.
    return Global().AppPath + name;
}

} // namespace app
