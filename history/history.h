#pragma once

#include <QDate>
#include <QList>
#include <QString>

// The history's logic without its windows: the filter entries, the rules of
// the one company that grants a discount instead of cancelling, the request
// texts and where the selection goes once a line is gone.
namespace history {

// Days offered in the filter, today included.
inline constexpr int FilterDays = 90;

struct FilterEntry
{
    QString Text;
    int Key = 0;
};

// Seven characters, Monday to Sunday.
QString WeekdayName(const QDate &day);
// "100 Siste", then today back to the 89th day before it.
QList<FilterEntry> FilterEntries(const QDate &today);

// The company that grants a discount where the others cancel.
bool IsDiscountCompany(const QString &companyId);
// That company's departments whose password ends in "x" see the latest
// orders only and can neither filter nor grant a discount.
bool LatestOnly(const QString &companyId, const QString &departmentPassword);
QString CancelCaption(const QString &companyId);
QString CancelQuestion(const QString &companyId);

// Parameter texts of "HISTORY" and "DEPACAN". The password goes as typed.
QString HistoryParams(double departmentKey, int filterKey);
QString CancelParams(double orderNo, const QString &password);
// Only an exact "T" means the server has done it.
bool CancelConfirmed(const QString &result1);

// The row to select after the row at removedIndex went, leaving newCount
// rows: the one that followed it, else the new last one; -1 when none is
// left.
int RowAfterRemoval(int removedIndex, int newCount);

} // namespace history
