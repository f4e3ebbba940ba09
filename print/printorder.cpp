#include "print/print.h"

#include "app/global.h"
#include "app/log.h"
#include "app/settings.h"
#include "link/comm.h"
#include "shared/text.h"

using namespace Qt::StringLiterals;

namespace print {

bool PrintOrder(double orderNo)
{
    const QStringList lines = comm::GetList(u"PRINTORD"_s, shared::FormatNumber(orderNo) +
                                                               shared::FieldSeparator + u"PRINT");
    const app::AppState &g = app::Global();
    if (!g.PrintEnabled)
        return true;
    if (app::FileExists(app::LocalFile(u"krvmini.wp"))) {
        QString error;
        if (!PrintOnSystemPrinter(lines, &error)) {
            app::WriteLog(u"Order "_s + shared::FormatNumber(orderNo) +
                          u" not printed, the system printer refused it: " + error);
            return false;
        }
        return true;
    }
    const QString fileName = g.OutputPath + u"PRINT.TXT";
    WritePrintFile(lines, fileName);
    SendToPrinterPort(fileName);
    return true;
}

} // namespace print
