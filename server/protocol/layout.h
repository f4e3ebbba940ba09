#pragma once

#include "server/store/storage.h"
#include "shared/wire.h"

#include <QString>
#include <QStringList>
#include <QStringView>

// The texts the server lays out for the desk: list rows under the desk's
// column headers and fixed-width printouts for a receipt printer.
namespace server {

// Printouts never run wider than a receipt printer's line.
inline constexpr int PrintWidth = 40;

// A text from the database made safe for a reply: no "<" or ">" that the
// desk could take for a tag, no field separator, no line break or other
// control character, and never the end marker.
QString CleanText(const QString &text);

// "245" for whole kroner, "245,50" otherwise.
QString Kroner(qint64 ore);
// Always two decimals, with a blank between thousands: "1 245,50".
QString Amount(qint64 ore);

// The local date and time of instants, exactly as toLocalTime() gives
// them, at the cost of arithmetic: the offset from UTC is looked up once per
// quarter of an hour of UTC, and a quarter in which the offset changes is
// converted row by row. A reload lists thousands of orders of a few hours.
class LocalTimes
{
public:
    struct Stamp
    {
        bool Valid = false; // false for an invalid instant
        int Year = 0;
        int Month = 0;
        int Day = 0;
        int Hour = 0;
        int Minute = 0;
    };
    Stamp Of(const QDateTime &t);
    Stamp Of(qint64 secsSinceEpoch);

private:
    qint64 quarter_ = -1;
    bool known_ = false;
    bool steady_ = false; // one offset over the whole quarter
    int offset_ = 0;
};

// The rows of one list reply; one writer per reply keeps what repeats from
// row to row.
class ListRows
{
public:
    QString DriveBack(const Order &order);
    QString History(const Order &order);

private:
    LocalTimes clock_;
};

// The undelivered list, the longest reply, written as the desk receives it:
// "<2>key¹row</2>" per order in Windows-1252, straight from the database's
// UTF-8, the same columns and cleaning as the other lists without a text
// per field.
class UndeliveredRows
{
public:
    void Add(const ListedOrder &order);
    QByteArray Take() { return std::move(out_); }

private:
    LocalTimes clock_;
    QByteArray out_;
};

// One row alone.
QString DriveBackRow(const Order &order);
QString HistoryRow(const Order &order);

// mode "PRINT": the receipt; "SHOW": the same text with the order's state.
QStringList OrderPrintout(const Department &dept, const Order &order, bool show);

QStringList SettlementPrintout(const Department &dept, SettlementKind kind, qint64 key,
                               const Employee *employee, const std::vector<Order> &orders,
                               const QDateTime &when);

} // namespace server
