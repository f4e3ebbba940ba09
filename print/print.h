#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Printing: the text printer behind a print file and the parallel port, and
// the system printer when krvmini.wp says so.
namespace print {

// Lines are used from index 1 (index 0 is ignored), as GetList gives them.
// Retries ten times a second apart, then ends the program with a message.
void WritePrintFile(const QStringList &lines, const QString &fileName);
// Writes printfil.bat beside the program and starts it without waiting.
void SendToPrinterPort(const QString &fileName);
// The six Norwegian letters as their code page 865 bytes, the rest Windows-1252.
QByteArray ToPrinterCharset(QStringView text);

// Fetches "PRINTORD" for the order and prints it (when printing is on).
// False when the print could not be handed on, so the order must not be
// confirmed as printed.
bool PrintOrder(double orderNo);
// False when the system printer refused the job.
bool PrintOnSystemPrinter(const QStringList &lines);
void SetPrinterFont(const QString &fontName, bool exactOnly);

} // namespace print
