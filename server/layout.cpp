/*
 * Turns stored orders into the text the desk shows. CleanText scrubs every database text that goes
 * into a reply, and Kroner and Amount format øre values. Columns places list-row fields under the
 * column titles of a shared header, and each row builder passes its fields in the order of those
 * titles. The printouts are lists of lines at most PrintWidth wide, assembled from Spread (text
 * left, amount right), Wrapped (label plus wrapped text), Centered and the two full-width rules.
 */
#include "server/layout.h"

#include "shared/text.h"
#include "shared/wire.h"

#include <map>

using namespace Qt::StringLiterals;

namespace server {

QString CleanText(const QString &text)
{
    // Every character maps to exactly one character until the end-marker step, so the cleaned text
    // has the same length as the input unless it held the marker.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'<')
            out += u'(';
        else if (c == u'>')
            out += u')';
        else if (c == shared::FieldSeparator || c.unicode() < 0x20 ||
                 (c.unicode() >= 0x7F && c.unicode() < 0xA0))
            out += u' ';
        else
            out += c;
    }
    // "!+!+!+" would end the desk's reading of the reply early.
    while (out.contains(shared::EndMarker))
        out.replace(shared::EndMarker.toString(), u"!+!+! +"_s);
    return out;
}

QString Kroner(qint64 ore)
{
    // Example: -24550 gives v 24550, "245", remainder 50, so "-245,50"; 24505 gives "245,05"
    // because the remainder is padded to two digits; 24500 gives just "245".
    const bool negative = ore < 0;
    const qint64 v = negative ? -ore : ore;
    QString s = QString::number(v / 100);
    if (v % 100 != 0)
        s += u',' + QString::number(v % 100).rightJustified(2, u'0');
    return negative ? u'-' + s : s;
}

QString Amount(qint64 ore)
{
    // Example: 124550 gives whole "1245". At i 1, three digits remain, so a blank goes before the
    // 2, giving "1 245,50". The value 5 gives "0,05".
    const bool negative = ore < 0;
    const qint64 v = negative ? -ore : ore;
    const QString whole = QString::number(v / 100);
    QString grouped;
    for (qsizetype i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0)
            grouped += u' ';
        grouped += whole[i];
    }
    const QString s = grouped + u',' + QString::number(v % 100).rightJustified(2, u'0');
    return negative ? u'-' + s : s;
}

namespace {

// One cell of a list row; Right fields are padded on the left so their ends line up.
struct Field
{
    QString Text;
    bool Right = false;
};

// Puts each field at the start of its column title in header, cut to the
// room before the next title (one blank kept free), so a long address can
// never push the other columns out of place.
QString Columns(QStringView header, const std::vector<Field> &fields)
{
    // A title starts wherever a non-blank follows a blank or the start. Example: "Nr   Adresse
    // Kr" gives starts 0, 5 and 14.
    std::vector<qsizetype> starts;
    for (qsizetype i = 0; i < header.size(); ++i) {
        if (header[i] != u' ' && (i == 0 || header[i - 1] == u' '))
            starts.push_back(i);
    }
    QString row;
    // Fields beyond the last title are dropped, and titles beyond the last field stay empty.
    for (size_t n = 0; n < fields.size() && n < starts.size(); ++n) {
        const qsizetype start = starts[n];
        // The last column has no neighbour: numbers end under the title's
        // end, texts get room for a time or a short word.
        qsizetype titleEnd = start;
        while (titleEnd < header.size() && header[titleEnd] != u' ')
            ++titleEnd;
        // Example: start 5 and next start 14 give width 8, so column 13 always stays blank. The
        // last column uses the title's own length when right-aligned, otherwise 12.
        const qsizetype width = n + 1 < starts.size() ? starts[n + 1] - start - 1
                                : fields[n].Right     ? titleEnd - start
                                                      : qsizetype(12);
        // Cutting before right-justifying keeps the first characters of a text that is too long.
        QString text = CleanText(fields[n].Text).left(width);
        if (fields[n].Right)
            text = text.rightJustified(width, u' ');
        // The row so far ends before start, so padding reaches exactly the column's first
        // position.
        row = row.leftJustified(start, u' ');
        row += text;
    }
    while (row.endsWith(u' '))
        row.chop(1);
    return row;
}

QString OrderNo(const Order &o)
{
    return QString::number(o.Key);
}
QString ShortDate(const QDateTime &t)
{
    return t.toLocalTime().toString(u"dd.MM"_s);
}
QString ShortTime(const QDateTime &t)
{
    return t.isValid() ? t.toLocalTime().toString(u"hh:mm"_s) : QString();
}
// ExtraDiscount is whole kroner, so it is scaled to øre. Example: AmountOre 24550 and
// ExtraDiscount 20 give 22550.
qint64 NetOre(const Order &o)
{
    return o.AmountOre - qint64(o.ExtraDiscount) * 100;
}

// The history's payment column has room for six letters.
QString ShortPayment(const QString &payment)
{
    if (payment == u"Kontant"_s)
        return u"Kont."_s;
    if (payment == u"Faktura"_s)
        return u"Fakt."_s;
    return payment;
}

QString StatusText(const Order &o)
{
    // The checks run from the latest state backwards, so a cancelled order reads "Annul." even if
    // it was delivered.
    if (o.Cancelled.isValid())
        return u"Annul."_s;
    if (o.Delivered.isValid())
        return u"Levert"_s;
    if (o.DrivenOut.isValid())
        return u"Ute"_s;
    if (o.Printed)
        return u"Utskr."_s;
    return u"Ny"_s;
}

// Fills a printout line of PrintWidth with left text and right text,
// shortening the left part when both do not fit.
QString Spread(const QString &left, const QString &right)
{
    // One blank is kept between the parts. Example: right "245,50" leaves room 33, the left is
    // padded to 34 and the line is 40 wide.
    const qsizetype room = PrintWidth - right.size() - 1;
    QString l = CleanText(left).left(qMax<qsizetype>(room, 0));
    return l.leftJustified(PrintWidth - right.size(), u' ') + CleanText(right);
}

// Breaks text at blanks into lines of at most PrintWidth, the first one
// after label and the rest indented to line up with it.
void Wrapped(QStringList &out, const QString &label, const QString &text)
{
    const QString indent(label.size(), u' ');
    const qsizetype room = PrintWidth - label.size();
    // simplified() collapses runs of whitespace into single blanks, so only single blanks can be
    // break points.
    QString rest = CleanText(text).simplified();
    QString prefix = label;
    // An empty text still yields the label, with its trailing blanks trimmed.
    if (rest.isEmpty()) {
        out << prefix.trimmed();
        return;
    }
    while (!rest.isEmpty()) {
        qsizetype take = rest.size();
        if (take > room) {
            // The search goes backward from index room, so a word ending exactly at the limit
            // still fits. With no blank, the line is cut hard at room. Example: "Adresse: " leaves
            // 31 characters per line.
            const qsizetype blank = rest.lastIndexOf(u' ', room);
            take = blank > 0 ? blank : room;
        }
        out << prefix + rest.left(take).trimmed();
        rest = rest.mid(take).trimmed();
        prefix = indent;
    }
}

QString Centered(const QString &text)
{
    const QString t = CleanText(text).left(PrintWidth);
    // The odd blank goes to the right. Example: "ABC" gets (40-3)/2 = 18 leading blanks.
    return QString((PrintWidth - t.size()) / 2, u' ') + t;
}

const QString kDouble(PrintWidth, u'=');
const QString kSingle(PrintWidth, u'-');

} // namespace

QString UndeliveredRow(const Order &o)
{
    // The fields must match the titles of the shared header one to one, in the same order.
    return Columns(shared::UndeliveredHeader, {{OrderNo(o)},
                                               {o.Address},
                                               {o.MapRef},
                                               {Kroner(NetOre(o)), true},
                                               {shared::DateText(o.Created.toLocalTime().date())},
                                               {ShortTime(o.Created)}});
}

QString DriveBackRow(const Order &o)
{
    return Columns(shared::DriveBackHeader, {{OrderNo(o)},
                                             {o.Address},
                                             {ShortDate(o.Created)},
                                             {ShortTime(o.Created)},
                                             {o.Payment},
                                             {Kroner(NetOre(o)), true},
                                             {QString::number(o.ExtraDiscount), true}});
}

QString HistoryRow(const Order &o)
{
    return Columns(shared::HistoryHeader,
                   {{OrderNo(o)},
                    {o.Address},
                    {Kroner(NetOre(o)), true},
                    {ShortPayment(o.Payment)},
                    {shared::DateText(o.Created.toLocalTime().date())},
                    {ShortTime(o.Created)},
                    {StatusText(o)},
                    {o.DriverNumber ? QString::number(o.DriverNumber) : QString()},
                    {ShortTime(o.DrivenOut)}});
}

QStringList OrderPrintout(const Department &dept, const Order &o, bool show)
{
    QStringList out;
    out << kDouble << Centered(dept.CompanyName) << Centered(dept.Name) << kDouble;
    // The text is cleaned as one line so the number cannot carry markup.
    out << CleanText(u"Bestilling nr: "_s + OrderNo(o));
    const QDateTime created = o.Created.toLocalTime();
    out << u"Dato: "_s + shared::DateText(created.date()) + u"  Tid: "_s +
               shared::TimeText(created.time());
    out << kSingle;
    if (!o.Customer.isEmpty())
        Wrapped(out, u"Kunde:   "_s, o.Customer);
    Wrapped(out, u"Adresse: "_s, o.Address);
    if (!o.Phone.isEmpty())
        Wrapped(out, u"Telefon: "_s, o.Phone);
    if (!o.MapRef.isEmpty())
        Wrapped(out, u"Kartref: "_s, o.MapRef);
    out << kSingle;
    for (const OrderItem &item : o.Items) {
        const QString qty = QString::number(item.Quantity).rightJustified(2, u' ');
        // Each item line shows the line total, price times quantity, with the quantity
        // right-aligned in two places.
        out << Spread(qty + u" x "_s + item.Text, Amount(item.PriceOre * item.Quantity));
    }
    if (o.DeliveryOre != 0)
        out << Spread(u"Levering"_s, Amount(o.DeliveryOre));
    out << kSingle;
    // The discount prints as a negative amount so the lines above add up to the total.
    if (o.ExtraDiscount != 0)
        out << Spread(u"X-rabatt"_s, Amount(-qint64(o.ExtraDiscount) * 100));
    out << Spread(u"TOTALT kr"_s, Amount(NetOre(o)));
    if (!o.Payment.isEmpty())
        Wrapped(out, u"Betaling: "_s, o.Payment);
    if (!o.Comment.isEmpty())
        Wrapped(out, u"Merknad: "_s, o.Comment);
    if (show) {
        out << kSingle;
        QString state = u"Status: "_s;
        if (o.Cancelled.isValid())
            state += u"Annullert "_s + ShortTime(o.Cancelled);
        else if (o.Delivered.isValid())
            state += u"Levert "_s + ShortTime(o.Delivered);
        else if (o.DrivenOut.isValid())
            state += u"Kjørt ut "_s + ShortTime(o.DrivenOut);
        else if (o.Printed)
            state += u"Skrevet ut"_s;
        else
            state += u"Ny"_s;
        out << CleanText(state);
        // The driver line depends on DriverKey; the number and name printed come from the order's
        // own copies.
        if (o.DriverKey != 0)
            Wrapped(out, u"Sjåfør: "_s, QString::number(o.DriverNumber) + u' ' + o.DriverName);
    }
    out << kDouble;
    // Only a printed receipt ends with three empty lines; "SHOW" ends at the rule.
    if (!show)
        out << QString() << QString() << QString();
    return out;
}

QStringList SettlementPrintout(const Department &dept, SettlementKind kind, qint64 key,
                               const Employee *employee, const std::vector<Order> &orders,
                               const QDateTime &when)
{
    QStringList out;
    const bool emp = kind == SettlementKind::Employee;
    out << kDouble
        << Centered((emp ? u"ANSATTOPPGJØR nr "_s : u"AVDELINGSOPPGJØR nr "_s) +
                    QString::number(key))
        << Centered(dept.CompanyName) << Centered(dept.Name);
    const QDateTime local = when.toLocalTime();
    out << u"Dato: "_s + shared::DateText(local.date()) + u"  Tid: "_s +
               shared::TimeText(local.time());
    // The employee line needs both an employee settlement and a non-null employee; otherwise it is
    // left out.
    if (emp && employee)
        Wrapped(out, u"Ansatt: "_s, QString::number(employee->Number) + u' ' + employee->Name);
    out << kDouble;
    out << u"Best.nr  Betaling        Beløp  X-rab"_s;
    out << kSingle;
    // gross sums the stored amounts and discount sums ExtraDiscount in øre, so gross minus
    // discount equals the sum of the net amounts.
    qint64 gross = 0;
    qint64 discount = 0;
    std::map<QString, qint64> byPayment;
    std::map<QString, qint64> byDriver;
    for (const Order &o : orders) {
        gross += o.AmountOre;
        discount += qint64(o.ExtraDiscount) * 100;
        // std::map keeps the groups sorted by key. An order without a payment is counted under
        // "Ukjent".
        byPayment[o.Payment.isEmpty() ? u"Ukjent"_s : o.Payment] += NetOre(o);
        byDriver[QString::number(o.DriverNumber) + u' ' + o.DriverName] += NetOre(o);
        // The order number is padded to 8, then a blank, then the payment cut and padded to 10: 19
        // characters.
        const QString left = QString::number(o.Key).leftJustified(8, u' ') + u' ' +
                             CleanText(o.Payment).left(10).leftJustified(10, u' ');
        // The net amount ends 7 before the edge (40 - 19 - 7 = 14 places), and the discount fills
        // the last 7, so every row is 40 wide.
        out << left + Amount(NetOre(o)).rightJustified(PrintWidth - left.size() - 7, u' ') +
                   QString::number(o.ExtraDiscount).rightJustified(7, u' ');
    }
    out << kSingle;
    out << Spread(u"Antall bestillinger"_s, QString::number(orders.size()));
    out << Spread(u"Sum brutto"_s, Amount(gross));
    out << Spread(u"Sum X-rabatt"_s, Amount(-discount));
    out << Spread(u"Sum netto"_s, Amount(gross - discount));
    out << kSingle << u"Per betalingsmåte:"_s;
    for (const auto &[payment, sum] : byPayment)
        out << Spread(u"  "_s + payment, Amount(sum));
    // The per-driver summary appears only in a department settlement.
    if (!emp) {
        out << kSingle << u"Per sjåfør:"_s;
        for (const auto &[driver, sum] : byDriver)
            out << Spread(u"  "_s + driver, Amount(sum));
    }
    out << kDouble << QString() << QString() << QString();
    return out;
}

} // namespace server
