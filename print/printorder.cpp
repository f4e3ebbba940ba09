#include "print/print.h"

#include "app/global.h"
#include "app/log.h"
#include "app/settings.h"
#include "link/comm.h"
#include "print/printerport.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "ui/msgbox.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace print {

namespace {

enum class Outcome
{
    Printed,
    NothingFetched,
    Refused,
};

Outcome Print(double orderNo)
{
    const QString order = shared::FormatNumber(orderNo);
    // The link runs one exchange at a time and gives empty results to a
    // second one; say so rather than blame the server.
    if (comm::ExchangeRunning()) {
        app::WriteLog(u"Order "_s + order +
                      u" not printed, another server request was still running"_s);
        return Outcome::NothingFetched;
    }
    const QStringList lines = comm::GetList(shared::commands::PrintOrder.Name,
                                            order + shared::FieldSeparator + shared::fields::Print);
    // A reply without the slip (the server's fault message, an error page,
    // an empty list) printed as it is would be an empty page, and the order
    // would be confirmed as printed and never reach paper.
    if (!HoldsPrint(lines)) {
        app::WriteLog(u"Order "_s + order + u" not printed, the server sent nothing to print"_s);
        return Outcome::NothingFetched;
    }
    const app::AppState &g = app::Global();
    if (!g.PrintEnabled)
        return Outcome::Printed;
    if (app::FileExists(app::LocalFile(u"krvmini.wp"))) {
        QString error;
        if (!PrintOnSystemPrinter(lines, &error)) {
            app::WriteLog(u"Order "_s + order + u" not printed, the system printer refused it: " +
                          error);
            PrinterAlarm::Instance().Raise(u"Skriveren tok ikke imot bestilling "_s + order + u".");
            return Outcome::Refused;
        }
        return Outcome::Printed;
    }
    const QString fileName = app::LocalFile(u"PRINT.TXT");
    WritePrintFile(lines, fileName);
    if (!SendToPrinterPort(fileName)) {
        app::WriteLog(u"Order "_s + order + u" not printed, the printer did not take it"_s);
        return Outcome::Refused;
    }
    return Outcome::Printed;
}

// The alarm at the counter goes as soon as an order reaches the printer again.
Outcome PrintAndTell(double orderNo)
{
    const Outcome outcome = Print(orderNo);
    if (outcome == Outcome::Printed && app::Global().PrintEnabled)
        PrinterAlarm::Instance().Clear();
    return outcome;
}

} // namespace

bool HoldsPrint(const QStringList &lines)
{
    return std::any_of(
        lines.begin() + std::min<qsizetype>(1, lines.size()), lines.end(), [](const QString &line) {
            // Form feeds count as space too.
            return std::any_of(line.begin(), line.end(), [](QChar c) { return !c.isSpace(); });
        });
}

bool PrintOrder(double orderNo)
{
    return PrintAndTell(orderNo) == Outcome::Printed;
}

void PrintOrderForUser(double orderNo)
{
    switch (PrintAndTell(orderNo)) {
    case Outcome::NothingFetched:
        ui::ShowError(u"Fikk ikke utskriften av bestilling "_s + shared::FormatNumber(orderNo) +
                      u" fra serveren.\r\nPrøv igjen om litt."_s);
        break;
    case Outcome::Refused:
        ui::ShowError(u"Bestilling "_s + shared::FormatNumber(orderNo) +
                      u" ble ikke skrevet ut.\r\n" + PrinterAlarm::Instance().Text());
        break;
    case Outcome::Printed:
        break;
    }
}

} // namespace print
