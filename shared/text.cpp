#include "shared/text.h"

#include <array>
#include <cmath>

namespace shared {

namespace {

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Code points of the bytes 0x80..0x9F; 0 where the code page defines none.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char EncodeChar(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    for (int i = 0; i < 32; ++i) {
        if (kHigh[i] == c || (kHigh[i] == 0 && c == 0x80 + i))
            return static_cast<char>(0x80 + i);
    }
    return '?';
}

} // namespace

double LeadingNumber(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto skipBlanks = [&] {
        while (i < n && IsBlank(text[i]))
            ++i;
    };
    skipBlanks();
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Collected as plain ASCII so the C library converts exactly.
    QByteArray digits;
    bool seenPoint = false;
    bool any = false;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (IsBlank(c))
            continue;
        if (c >= u'0' && c <= u'9') {
            digits += char(c.unicode());
            any = true;
        } else if (c == u'.' && !seenPoint) {
            digits += '.';
            seenPoint = true;
        } else {
            break;
        }
    }
    if (!any)
        return 0.0;
    // An exponent counts only when digits follow it.
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        QByteArray exponent = "e";
        if (j < n && (text[j] == u'-' || text[j] == u'+'))
            exponent += char(text[j++].unicode());
        bool expDigits = false;
        while (j < n && text[j] >= u'0' && text[j] <= u'9') {
            exponent += char(text[j++].unicode());
            expDigits = true;
        }
        if (expDigits)
            digits += exponent;
    }
    const double value = std::strtod(digits.constData(), nullptr);
    return negative ? -value : value;
}

QString FormatNumber(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("0");
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(static_cast<qint64>(value));
    return QString::number(value, 'g', 15);
}

bool IsPlainDecimal(double value)
{
    return std::isfinite(value) && !FormatNumber(value).contains(u'e');
}

QString Trim(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;
    return text.mid(begin, end - begin).toString();
}

QString FromWin1252(QByteArrayView bytes)
{
    // Outside 0x80..0x9F the code page agrees with Latin-1, which Qt converts
    // in bulk; only those 32 bytes need the table. Large replies are decoded
    // with this, so the common case must not go byte by byte.
    QString out = QString::fromLatin1(bytes);
    const auto *src = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    unsigned char c1 = 0;
    for (qsizetype i = 0; i < n; ++i)
        c1 |= (src[i] & 0xE0) == 0x80;
    if (!c1)
        return out;
    char16_t *dst = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char b = src[i];
        if ((b & 0xE0) == 0x80 && kHigh[b - 0x80] != 0)
            dst[i] = kHigh[b - 0x80];
    }
    return out;
}

QByteArray ToWin1252(QStringView text)
{
    // As in FromWin1252: Latin-1 in bulk, then the table only for what the
    // code page places elsewhere; whole list replies go through here.
    QByteArray out = text.toLatin1();
    const char16_t *src = text.utf16();
    const qsizetype n = text.size();
    bool elsewhere = false;
    for (qsizetype i = 0; i < n; ++i)
        elsewhere |= (src[i] >= 0x80 && src[i] < 0xA0) || src[i] > 0xFF;
    if (!elsewhere)
        return out;
    for (qsizetype i = 0; i < n; ++i) {
        if ((src[i] >= 0x80 && src[i] < 0xA0) || src[i] > 0xFF)
            out[i] = EncodeChar(src[i]);
    }
    return out;
}

char Win1252Byte(char16_t unit)
{
    return EncodeChar(unit);
}

QString DateText(const QDate &date)
{
    return date.toString(u"dd.MM.yyyy");
}

QString TimeText(const QTime &time)
{
    return time.toString(u"hh:mm:ss");
}

} // namespace shared
