#include "app/log.h"

#include "app/global.h"
#include "shared/clock.h"
#include "shared/text.h"

#include <QFile>

namespace app {

void WriteLog(const QString &message)
{
    // Before StartUp there is no program folder: the log would land in
    // whatever folder the process happens to run in.
    if (!Global().LogEnabled || Global().AppPath.isEmpty())
        return;
    QFile file(LocalFile(u"HVLK.LOG"));
    if (file.size() >= LogRollOverBytes) {
        const QString old = LocalFile(u"HVLK.OLD");
        QFile::remove(old);
        file.rename(old);
        file.setFileName(LocalFile(u"HVLK.LOG"));
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QDateTime now = shared::Now();
    const QString entry = QString(50, u'-') + u"\r\n" + shared::DateText(now.date()) + u'-' +
                          shared::TimeText(now.time()) + u':' + message + u"\r\n";
    file.write(shared::ToWin1252(entry));
}

} // namespace app
