#include "app/log.h"

#include "app/global.h"
#include "app/text.h"
#include "platform/clock.h"

#include <QFile>

namespace app {

void WriteLog(const QString &message)
{
    if (!Global().LogEnabled)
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
