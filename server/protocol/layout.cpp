#include "server/protocol/layout.h"

#include "shared/text.h"
#include "shared/wire.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

using namespace Qt::StringLiterals;

namespace server {

namespace {

bool NeedsCleaning(QChar c)
{
    return c == u'<' || c == u'>' || c == shared::FieldSeparator || c.unicode() < 0x20 ||
           (c.unicode() >= 0x7F && c.unicode() < 0xA0);
}

} // namespace

QString CleanText(const QString &text)
{
    // Nearly every text is clean already: then it goes out as it is, shared
    // rather than copied.
    bool clean = true;
    bool bang = false;
    for (const QChar c : text) {
        if (NeedsCleaning(c)) {
            clean = false;
            break;
        }
        bang = bang || c == u'!';
    }
    if (clean && !(bang && text.contains(shared::EndMarker)))
        return text;
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'<')
            out += u'(';
        else if (c == u'>')
            out += u')';
        else if (NeedsCleaning(c))
            out += u' ';
        else
            out += c;
    }
    // "!+!+!+" would end the desk's reading of the reply early.
    while (out.contains(shared::EndMarker))
        out.replace(shared::EndMarker.toString(), u"!+!+! +"_s);
    return out;
}

namespace {

// The digits of the list rows, written in place: the undelivered list
// writes them straight into its reply, the other texts take them from here.

// Digits of a whole number; room for any qint64.
char *WriteWhole(char *out, qint64 value)
{
    return std::to_chars(out, out + 20, value).ptr;
}

char *WriteTwoDigits(char *out, int value)
{
    *out++ = char('0' + value / 10 % 10);
    *out++ = char('0' + value % 10);
    return out;
}

// Kroner(); room for 24. The magnitude is taken unsigned: the smallest
// qint64 has no positive counterpart.
char *WriteKroner(char *out, qint64 ore)
{
    const quint64 v = ore < 0 ? 0 - quint64(ore) : quint64(ore);
    if (ore < 0)
        *out++ = '-';
    out = WriteWhole(out, qint64(v / 100));
    if (v % 100 != 0) {
        *out++ = ',';
        out = WriteTwoDigits(out, int(v % 100));
    }
    return out;
}

} // namespace

QString Kroner(qint64 ore)
{
    char text[24];
    return QString::fromLatin1(text, WriteKroner(text, ore) - text);
}

QString Amount(qint64 ore)
{
    const bool negative = ore < 0;
    const quint64 v = negative ? 0 - quint64(ore) : quint64(ore);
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

struct Field
{
    QString Text;
    bool Right = false;
};

// Where each field of a row starts and how much room it has: at the start
// of its column title in the header, cut to the room before the next title
// (one blank kept free), so a long address can never push the other columns
// out of place. The last column has no neighbour: numbers end under the
// title's end, texts get room for a time or a short word.
struct ColumnPlan
{
    struct Column
    {
        qsizetype Start = 0;
        qsizetype Width = 0;     // room for a text
        qsizetype WidthLast = 0; // room for a number in the last column
    };
    std::vector<Column> Columns;

    explicit ColumnPlan(QStringView header)
    {
        for (qsizetype i = 0; i < header.size(); ++i) {
            if (header[i] != u' ' && (i == 0 || header[i - 1] == u' '))
                Columns.push_back({i, 0, 0});
        }
        for (size_t n = 0; n < Columns.size(); ++n) {
            Column &c = Columns[n];
            qsizetype titleEnd = c.Start;
            while (titleEnd < header.size() && header[titleEnd] != u' ')
                ++titleEnd;
            if (n + 1 < Columns.size()) {
                c.Width = c.WidthLast = Columns[n + 1].Start - c.Start - 1;
            } else {
                c.Width = 12;
                c.WidthLast = titleEnd - c.Start;
            }
        }
    }
};

QString Columns(const ColumnPlan &plan, std::initializer_list<Field> fields)
{
    QString row;
    row.reserve(plan.Columns.empty() ? 0 : plan.Columns.back().Start + 12);
    size_t n = 0;
    for (const Field &field : fields) {
        if (n == plan.Columns.size())
            break;
        const ColumnPlan::Column &c = plan.Columns[n++];
        const bool last = n == plan.Columns.size();
        const qsizetype width = field.Right && last ? c.WidthLast : c.Width;
        const QString clean = CleanText(field.Text);
        const QStringView text = QStringView(clean).left(width);
        if (row.size() < c.Start)
            row.resize(c.Start, u' ');
        if (field.Right && text.size() < width)
            row.resize(row.size() + width - text.size(), u' ');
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
QString ShortTime(const QDateTime &t)
{
    return t.isValid() ? t.toLocalTime().toString(u"hh:mm"_s) : QString();
}
qint64 NetOre(qint64 amountOre, int extraDiscount)
{
    return amountOre - qint64(extraDiscount) * 100;
}
qint64 NetOre(const Order &o)
{
    return NetOre(o.AmountOre, o.ExtraDiscount);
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
    QString rest = CleanText(text).simplified();
    QString prefix = label;
    if (rest.isEmpty()) {
        out << prefix.trimmed();
        return;
    }
    while (!rest.isEmpty()) {
        qsizetype take = rest.size();
        if (take > room) {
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
    return QString((PrintWidth - t.size()) / 2, u' ') + t;
}

const QString kDouble(PrintWidth, u'=');
const QString kSingle(PrintWidth, u'-');

} // namespace

namespace {

// Years of other lengths go to shared::DateText.
bool FourDigitYear(const LocalTimes::Stamp &s)
{
    return s.Year >= 1000 && s.Year <= 9999;
}

// "dd.MM.yyyy" of a four-digit year.
char *WriteDate(char *out, const LocalTimes::Stamp &s)
{
    out = WriteTwoDigits(out, s.Day);
    *out++ = '.';
    out = WriteTwoDigits(out, s.Month);
    *out++ = '.';
    out = WriteTwoDigits(out, s.Year / 100);
    return WriteTwoDigits(out, s.Year % 100);
}

// "hh:mm".
char *WriteTime(char *out, const LocalTimes::Stamp &s)
{
    out = WriteTwoDigits(out, s.Hour);
    *out++ = ':';
    return WriteTwoDigits(out, s.Minute);
}

// "dd.MM.yyyy", empty for an invalid instant.
QString DateText(const LocalTimes::Stamp &s)
{
    if (!s.Valid)
        return {};
    if (!FourDigitYear(s))
        return shared::DateText(QDate(s.Year, s.Month, s.Day));
    char text[10];
    return QString::fromLatin1(text, WriteDate(text, s) - text);
}

// "hh:mm", empty for an invalid instant.
QString TimeText(const LocalTimes::Stamp &s)
{
    if (!s.Valid)
        return {};
    char text[5];
    return QString::fromLatin1(text, WriteTime(text, s) - text);
}

} // namespace

LocalTimes::Stamp LocalTimes::Of(const QDateTime &t)
{
    if (!t.isValid())
        return {};
    return Of(t.toSecsSinceEpoch());
}

LocalTimes::Stamp LocalTimes::Of(qint64 secs)
{
    constexpr qint64 kQuarter = 15 * 60;
    const qint64 quarter = secs >= 0 ? secs / kQuarter : (secs - kQuarter + 1) / kQuarter;
    if (!known_ || quarter != quarter_) {
        // Zones change their offset at most a few times a year, never twice
        // within a quarter of an hour: the same offset at both ends holds
        // in between.
        const int first = QDateTime::fromSecsSinceEpoch(quarter * kQuarter).offsetFromUtc();
        const int last =
            QDateTime::fromSecsSinceEpoch(quarter * kQuarter + kQuarter - 1).offsetFromUtc();
        known_ = true;
        quarter_ = quarter;
        steady_ = first == last;
        offset_ = first;
    }
    Stamp s;
    s.Valid = true;
    if (!steady_) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(secs);
        local.date().getDate(&s.Year, &s.Month, &s.Day);
        s.Hour = local.time().hour();
        s.Minute = local.time().minute();
        return s;
    }
    const qint64 local = secs + offset_;
    const qint64 days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    const qint64 inDay = local - days * 86400;
    s.Hour = int(inDay / 3600);
    s.Minute = int(inDay % 3600 / 60);
    // The Gregorian date of a day count from 1970-01-01 (H. Hinnant's
    // civil_from_days), as QDate counts it.
    const qint64 z = days + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    s.Day = int(doy - (153 * mp + 2) / 5 + 1);
    s.Month = int(mp < 10 ? mp + 3 : mp - 9);
    s.Year = int(yoe + era * 400 + (s.Month <= 2 ? 1 : 0));
    return s;
}

namespace {

// Writes the first width characters of a database text at out as
// CleanText and ToWin1252 would give them, and returns the end. Texts of
// ASCII and two-byte UTF-8 (all of Latin-1, the Norwegian letters among
// them) are written here; anything else, and the end marker, goes through
// those two, as does UTF-8 that QString would decode otherwise (overlong,
// cut short).
char *WriteCleanText(char *out, QByteArrayView utf8, qsizetype width)
{
    const std::string_view text(utf8.data(), size_t(utf8.size()));
    const bool marker =
        text.find('!') != std::string_view::npos && text.find("!+!+!+") != std::string_view::npos;
    char *p = out;
    qsizetype i = 0;
    const qsizetype n = utf8.size();
    for (qsizetype chars = 0; !marker && i < n && chars < width; ++chars) {
        const auto b = uchar(utf8[i]);
        if (b < 0x80) {
            char c = char(b);
            if (c == '<')
                c = '(';
            else if (c == '>')
                c = ')';
            else if (b < 0x20 || b == 0x7F)
                c = ' ';
            *p++ = c;
            ++i;
            continue;
        }
        if (b < 0xC2 || b > 0xDF || i + 1 >= n || (uchar(utf8[i + 1]) & 0xC0) != 0x80)
            break;
        const auto unit = char16_t(((b & 0x1F) << 6) | (uchar(utf8[i + 1]) & 0x3F));
        *p++ = unit < 0xA0 || unit == shared::FieldSeparator ? ' ' : shared::Win1252Byte(unit);
        i += 2;
    }
    if (!marker && (i == n || p - out == width))
        return p;
    const QString clean = CleanText(QString::fromUtf8(utf8));
    const QByteArray bytes = shared::ToWin1252(QStringView(clean).left(width));
    return std::copy(bytes.begin(), bytes.end(), out);
}

} // namespace

void UndeliveredRows::Add(const ListedOrder &o)
{
    static const ColumnPlan plan(shared::UndeliveredHeader);
    // A row never needs more than its tags, key and separator and the
    // header's width with the last column's room, each field cut to its
    // room: the bytes are written in place, grown for a row at a time.
    static const qsizetype most = [] {
        const ColumnPlan::Column &last = plan.Columns.back();
        return qsizetype(sizeof "<2>") + 20 + 1 + last.Start +
               qMax<qsizetype>(last.Width, last.WidthLast) + qsizetype(sizeof "</2>");
    }();
    const qsizetype before = out_.size();
    if (out_.capacity() < before + most)
        out_.reserve(2 * (before + most));
    out_.resize(before + most);
    char *p = out_.data() + before;

    p = std::copy_n("<2>", 3, p);
    p = WriteWhole(p, o.Key);
    *p++ = shared::Win1252Byte(shared::FieldSeparator.unicode());
    char *const row = p;

    // The same rules as Columns: each field at its title's start, cut to
    // its room; a right-aligned one ends where its room ends.
    size_t column = 0;
    auto room = [&](bool right) -> qsizetype {
        const ColumnPlan::Column &c = plan.Columns[column];
        const bool last = column + 1 == plan.Columns.size();
        if (p - row < c.Start)
            p = std::fill_n(p, c.Start - (p - row), ' ');
        ++column;
        return right && last ? c.WidthLast : c.Width;
    };
    auto plain = [&](const char *text, qsizetype length, bool right) {
        if (column == plan.Columns.size())
            return;
        const qsizetype width = room(right);
        if (right && length < width)
            p = std::fill_n(p, width - length, ' ');
        p = std::copy_n(text, qMin(length, width), p);
    };
    auto text = [&](QByteArrayView utf8) {
        if (column == plan.Columns.size())
            return;
        const qsizetype width = room(false);
        p = WriteCleanText(p, utf8, width);
    };

    char number[24];
    plain(number, WriteWhole(number, o.Key) - number, false);
    text(o.Address);
    text(o.MapRef);

    plain(number, WriteKroner(number, NetOre(o.AmountOre, o.ExtraDiscount)) - number, true);

    const LocalTimes::Stamp created = clock_.Of(o.CreatedSecs);
    if (FourDigitYear(created)) {
        plain(number, WriteDate(number, created) - number, false);
    } else {
        const QByteArray date = shared::ToWin1252(DateText(created));
        plain(date.constData(), date.size(), false);
    }
    plain(number, WriteTime(number, created) - number, false);

    while (p > row && p[-1] == ' ')
        --p;
    p = std::copy_n("</2>", 4, p);
    out_.truncate(p - out_.data());
}

QString ListRows::DriveBack(const Order &o)
{
    static const ColumnPlan plan(shared::DriveBackHeader);
    const LocalTimes::Stamp created = clock_.Of(o.Created);
    return Columns(plan, {{OrderNo(o)},
                          {o.Address},
                          {DateText(created).left(5)},
                          {TimeText(created)},
                          {o.Payment},
                          {Kroner(NetOre(o)), true},
                          {QString::number(o.ExtraDiscount), true}});
}

QString ListRows::History(const Order &o)
{
    static const ColumnPlan plan(shared::HistoryHeader);
    const LocalTimes::Stamp created = clock_.Of(o.Created);
    return Columns(plan, {{OrderNo(o)},
                          {o.Address},
                          {Kroner(NetOre(o)), true},
                          {ShortPayment(o.Payment)},
                          {DateText(created)},
                          {TimeText(created)},
                          {StatusText(o)},
                          {o.DriverNumber ? QString::number(o.DriverNumber) : QString()},
                          {TimeText(clock_.Of(o.DrivenOut))}});
}

QString DriveBackRow(const Order &o)
{
    return ListRows().DriveBack(o);
}

QString HistoryRow(const Order &o)
{
    return ListRows().History(o);
}

QStringList OrderPrintout(const Department &dept, const Order &o, bool show)
{
    QStringList out;
    // Whoever holds the slip must see at once that nothing is to be made
    // or driven.
    if (o.Cancelled.isValid())
        out << Centered(u"*** ANNULLERT - SKAL IKKE LEVERES ***"_s);
    out << kDouble << Centered(dept.CompanyName) << Centered(dept.Name) << kDouble;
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
        out << Spread(qty + u" x "_s + item.Text, Amount(item.PriceOre * item.Quantity));
    }
    if (o.DeliveryOre != 0)
        out << Spread(u"Levering"_s, Amount(o.DeliveryOre));
    out << kSingle;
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
        if (o.DriverKey != 0)
            Wrapped(out, u"Sjåfør: "_s, QString::number(o.DriverNumber) + u' ' + o.DriverName);
    }
    out << kDouble;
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
    if (emp && employee)
        Wrapped(out, u"Ansatt: "_s, QString::number(employee->Number) + u' ' + employee->Name);
    out << kDouble;
    // Every amount ends where its column title ends, the discount in kroner
    // and øre like every other amount.
    const auto row = [](const QString &order, const QString &payment, const QString &amount,
                        const QString &discount) {
        QString line = order.leftJustified(8, u' ');
        line += u' ';
        line += payment.left(10).leftJustified(10, u' ');
        line += amount.rightJustified(12, u' ');
        line += discount.rightJustified(9, u' ');
        return line;
    };
    out << row(u"Best.nr"_s, u"Betaling"_s, u"Beløp"_s, u"X-rab"_s);
    out << kSingle;
    qint64 gross = 0;
    qint64 discount = 0;
    std::map<QString, qint64> byPayment;
    std::map<QString, qint64> byDriver;
    for (const Order &o : orders) {
        gross += o.AmountOre;
        discount += qint64(o.ExtraDiscount) * 100;
        byPayment[o.Payment.isEmpty() ? u"Ukjent"_s : o.Payment] += NetOre(o);
        byDriver[QString::number(o.DriverNumber) + u' ' + o.DriverName] += NetOre(o);
        out << row(QString::number(o.Key), CleanText(o.Payment), Amount(NetOre(o)),
                   Amount(qint64(o.ExtraDiscount) * 100));
    }
    out << kSingle;
    out << Spread(u"Antall bestillinger"_s, QString::number(orders.size()));
    out << Spread(u"Sum brutto"_s, Amount(gross));
    out << Spread(u"Sum X-rabatt"_s, Amount(-discount));
    out << Spread(u"Sum netto"_s, Amount(gross - discount));
    out << kSingle << u"Per betalingsmåte:"_s;
    for (const auto &[payment, sum] : byPayment)
        out << Spread(u"  "_s + payment, Amount(sum));
    if (!emp) {
        out << kSingle << u"Per sjåfør:"_s;
        for (const auto &[driver, sum] : byDriver)
            out << Spread(u"  "_s + driver, Amount(sum));
    }
    out << kDouble << QString() << QString() << QString();
    return out;
}

} // namespace server
