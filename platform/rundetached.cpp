#include "platform/rundetached.h"

#include <QDir>
#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace Qt::StringLiterals;

namespace platform {

bool RunDetached(const QString &program, const QStringList &args, const DetachedOptions &options)
{
    const bool batch = program.endsWith(u".bat", Qt::CaseInsensitive);
#ifdef Q_OS_WIN
    QProcess process;
    if (batch) {
        // cmd /c takes the rest of its line as one command line; only words
        // with blanks are quoted, so the batch file sees LPT1 as written.
        const auto word = [](const QString &w) -> QString {
            const QString n = QDir::toNativeSeparators(w);
            return n.contains(u' ') ? QString(u'"' + n + u'"') : n;
        };
        QString line = word(program);
        for (const QString &a : args)
            line += u' ' + word(a);
        process.setProgram(u"cmd.exe"_s);
        process.setNativeArguments(u"/c \""_s + line + u'"');
    } else {
        process.setProgram(program);
        process.setArguments(args);
    }
    if (options.Window == WindowMode::MinimisedNoFocus) {
        process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *a) {
            a->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
            a->startupInfo->wShowWindow = SW_SHOWMINNOACTIVE;
        });
    }
    return process.startDetached();
#else
    if (batch) {
        StartBatch(program, args, options.Devices, options.Report);
        return true;
    }
    return QProcess::startDetached(program, args);
#endif
}

} // namespace platform
