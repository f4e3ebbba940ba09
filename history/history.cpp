/*
 * Plain functions behind the history window: filter entries built from a given day, the
 * company-specific captions and rules, the request parameter texts, and the row to select after a
 * removal. None of them keeps any state.
 */
#include "history/history.h"

#include "link/comm.h"
#include "shared/protocol.h"
#include "shared/text.h"

using namespace Qt::StringLiterals;

namespace history {

QString WeekdayName(const QDate &day)
{
    static const QString names[] = {u"Mandag "_s, u"Tirsdag"_s, u"Onsdag "_s, u"Torsdag"_s,
                                    u"Fredag "_s, u"Lørdag "_s, u"Søndag "_s};
    const int n = day.dayOfWeek();
    // An invalid date has dayOfWeek 0 and gets an empty name.
    return n >= 1 && n <= 7 ? names[n - 1] : QString();
}

QList<FilterEntry> FilterEntries(const QDate &today)
{
    QList<FilterEntry> entries;
    entries.reserve(FilterDays + 1);
    entries.append({u"100 Siste"_s, shared::LatestHundredKey});
    for (int n = 0; n < FilterDays; ++n) {
        const QDate day = today.addDays(-n);
        // The key is the day as the integer yyyymmdd: the year times 10000 plus 1109 for day 9 of
        // month 11.
        entries.append({WeekdayName(day) + u' ' + day.toString(u"dd.MM.yyyy"_s),
                        day.year() * 10000 + day.month() * 100 + day.day()});
    }
    return entries;
}

bool IsDiscountCompany(const QString &companyId)
{
    return companyId == u"3014"_s;
}

bool LatestOnly(const QString &companyId, const QString &departmentPassword)
{
    // The final x may be lower or upper case.
    return IsDiscountCompany(companyId) && departmentPassword.endsWith(u'X', Qt::CaseInsensitive);
}

QString CancelCaption(const QString &companyId)
{
    return IsDiscountCompany(companyId) ? u"Rabatt (F9)"_s : u"Annuler (F9)"_s;
}

QString CancelQuestion(const QString &companyId)
{
    return IsDiscountCompany(companyId) ? u"Vil du gi rabatt på denne bestillingen ?"_s
                                        : u"Skal denne annuleres ?"_s;
}

QString HistoryParams(double departmentKey, int filterKey)
{
    return comm::Params({shared::FormatNumber(departmentKey), QString::number(filterKey)});
}

QString CancelParams(double orderNo, const QString &password)
{
    return comm::Params({shared::FormatNumber(orderNo), password});
}

bool CancelConfirmed(const QString &result1)
{
    return result1 == shared::Yes;
}

int RowAfterRemoval(int removedIndex, int newCount)
{
    if (newCount <= 0)
        return -1;
    // With 5 rows, removing index 1 leaves 4 rows and selects index 1; removing index 4 selects
    // the new last row, index 3.
    return removedIndex <= newCount - 1 ? removedIndex : newCount - 1;
}

} // namespace history
