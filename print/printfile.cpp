#include "print/print.h"

#include "app/endprogram.h"
#include "app/global.h"
#include "app/log.h"
#include "app/settings.h"
#include "platform/rundetached.h"
#include "print/printerport.h"
#include "shared/text.h"
#include "ui/msgbox.h"
#include "ui/wait.h"

#include <QFileInfo>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace print {
namespace {

// The user interface stays alive while the print file is held, by the last
// job's copy still running for instance.
RetryWait g_retryWait = &ui::WaitSeconds;

// The text printer's code page 865 places of the Norwegian letters.
char PrinterByte(QChar c)
{
    switch (c.unicode()) {
    case u'Æ':
        return char(0x92);
    case u'Ø':
        return char(0x9D);
    case u'Å':
        return char(0x8F);
    case u'æ':
        return char(0x91);
    case u'ø':
        return char(0x9B);
    case u'å':
        return char(0x86);
    default:
        return 0;
    }
}

// Writes the whole print file; false with the reason when it could not.
bool TryWrite(const QStringList &lines, const QString &fileName, QString *reason)
{
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        *reason = file.errorString();
        return false;
    }
    QByteArray bytes;
    bytes.reserve(1 + lines.size() * 48);
    bytes += char(0x0F); // condensed print on the text printer
    for (qsizetype i = 1; i < lines.size(); ++i)
        bytes += ToPrinterCharset(lines[i]) + "\r\n";
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        *reason = file.errorString();
        return false;
    }
    return true;
}

} // namespace

void SetRetryWait(RetryWait wait)
{
    g_retryWait = wait ? wait : &ui::WaitSeconds;
}

QByteArray ToPrinterCharset(QStringView text)
{
    QByteArray out;
    out.reserve(text.size());
    qsizetype plain = 0; // start of the run of characters without a letter of the table
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (const char b = PrinterByte(text[i])) {
            out += shared::ToWin1252(text.sliced(plain, i - plain));
            out += b;
            plain = i + 1;
        }
    }
    out += shared::ToWin1252(text.sliced(plain));
    return out;
}

void WritePrintFile(const QStringList &lines, const QString &fileName)
{
    QString reason;
    for (int attempt = 1;; ++attempt) {
        if (TryWrite(lines, fileName, &reason))
            return;
        g_retryWait(1);
        if (attempt == 10)
            break;
    }
    ui::ShowError(u"Intern feil nr: 324761342 ("_s + fileName + u"): " + reason);
    app::EndProgram();
}

bool SendToPrinterPort(const QString &fileName)
{
    const PrinterTarget target = ParsePrinterTarget(app::Global().PrinterPort);
    if (target.Type != PrinterTarget::Port) {
        // The wait for the printer runs events, and with them perhaps another
        // print; the printer takes one connection at a time, so that one
        // waits for the next poll instead.
        static bool sending = false;
        if (sending) {
            app::WriteLog(u"Print of "_s + fileName + u" held back, another job is being sent"_s);
            return false;
        }
        sending = true;
        const JobResult result = SendDirect(target, fileName);
        sending = false;
        if (!result.Printed) {
            app::WriteLog(u"Print not taken: "_s + result.Detail);
            PrinterAlarm::Instance().Raise(result.Problem);
        }
        return result.Printed;
    }
    const QString batch = app::LocalFile(u"printfil.bat");
    // When the batch file cannot be rewritten the one already there is started.
    QSaveFile file(batch);
    if (file.open(QIODevice::WriteOnly)) {
        file.write("copy %1 %2\r\n\r\n");
        file.commit();
    }
    platform::DetachedOptions options;
    options.Window = platform::WindowMode::MinimisedNoFocus;
    options.Devices.insert(u"LPT1"_s, app::Global().PrinterPort);
    options.Report = [](const QString &message) { app::WriteLog(message); };
    platform::RunDetached(batch, {fileName, u"LPT1"_s}, options);
    return true;
}

} // namespace print
