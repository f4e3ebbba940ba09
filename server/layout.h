#pragma once

#include "server/storage.h"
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

QString UndeliveredRow(const Order &order);
QString DriveBackRow(const Order &order);
QString HistoryRow(const Order &order);

// mode "PRINT": the receipt; "SHOW": the same text with the order's state.
QStringList OrderPrintout(const Department &dept, const Order &order, bool show);

QStringList SettlementPrintout(const Department &dept, SettlementKind kind, qint64 key,
                               const Employee *employee, const std::vector<Order> &orders,
                               const QDateTime &when);

} // namespace server
