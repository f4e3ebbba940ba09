#include "app/log.h"

#include "app/global.h"
#include "app/text.h"
#include "platform/clock.h"

#include <QFile>

namespace app {

void WriteLog(const QString &message)
{
    // Before StartUp there is no program folder: the log would land in
    // whatever folder the process happens to run in.
    if (!Global().LogEnabled || Global().AppPath.isEmpty())
        return;
    QFile file(LocalFile(u"HVLK.LOG"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QDateTime now = platform::Now();
    const QString entry = QString(50, u'-') + u"\r\n" + DateText(now.date()) + u'-' +
                          TimeText(now.time()) + u':' + message + u"\r\n";
    file.write(ToWin1252(entry));
}

} // namespace app
