#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Printing: the text printer behind a print file and the parallel port, and
// the system printer when krvmini.wp says so.
namespace print {

// Lines are used from index 1 (index 0 is ignored), as GetList gives them.
// Retries ten times a second apart, then ends the program with a message.
void WritePrintFile(const QStringList &lines, const QString &fileName);
// Writes printfil.bat beside the program and starts it without waiting, for
// a file or device. A network printer or print queue (LPT1=tcp://..., cups:...)
// gets the file straight, within its deadlines; false when that job did not
// reach the printer, which then raises the printer alarm.
bool SendToPrinterPort(const QString &fileName);
// The six Norwegian letters as their code page 865 bytes, the rest Windows-1252.
QByteArray ToPrinterCharset(QStringView text);

// False when the lines (from index 1) would give an empty page: none at
// all, or only blanks and form feeds. That is what a failed exchange, an
// error page or a reply with only a server message leaves.
bool HoldsPrint(const QStringList &lines);

// Fetches "PRINTORD" for the order and prints it (when printing is on).
// False when the order did not reach the printer: the server sent no print
// for it, or the print could not be handed on. The order must then not be
// confirmed as printed; the event log says why.
bool PrintOrder(double orderNo);
// PrintOrder for a print the user asked for (a reprint, a copy): when the
// server sent no print the user is told so, instead of getting an empty page.
void PrintOrderForUser(double orderNo);

// What the order print needs of a system printer. One object is one
// document; it starts with the first line printed.
class SystemPrinter
{
public:
    virtual ~SystemPrinter() = default;
    virtual QStringList FontNames() const = 0;
    virtual QString FontName() const = 0;
    virtual void SetFontName(const QString &name) = 0;
    // False when the printer refused the job; ErrorText says why.
    virtual bool PrintLine(const QString &line) = 0;
    // Hands the document to the spooler; true when nothing was printed.
    virtual bool EndDocument() = 0;
    virtual QString ErrorText() const = 0;
};

// The system printer for the next document: Qt's default printer unless a
// test installed another maker (nullptr restores Qt's).
using PrinterMaker = std::function<std::unique_ptr<SystemPrinter>()>;
void SetPrinterMaker(PrinterMaker maker);
std::unique_ptr<SystemPrinter> MakeSystemPrinter();

// One document for the lines (from index 1) without form feeds. False when
// the printer refused it; error then says why.
bool PrintOnSystemPrinter(const QStringList &lines, QString *error = nullptr);
// Makes the first font of the printer's list that equals the name (or, unless
// exactOnly, begins with it), compared without case, the printer's font.
void SetPrinterFont(SystemPrinter &printer, const QString &fontName, bool exactOnly);
// The order of preference: Courier, Courier 17cpi, Line..., Courier...
void ChoosePrinterFont(SystemPrinter &printer);

// The wait between attempts to write the print file; tests shorten it.
using RetryWait = void (*)(float seconds);
void SetRetryWait(RetryWait wait);

} // namespace print
