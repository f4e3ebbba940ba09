#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QString>
#include <QStringView>
#include <QTime>

// Text conventions shared by the desk, the link and the reference server.
namespace shared {

// Separates the fields of a parameter text, a list line and a call result
// (byte 0xB9 in Windows-1252).
inline constexpr QChar FieldSeparator = QChar(0x00B9);

// The leading number of a text: leading blanks skipped, blanks between
// digits ignored, an optional sign, "." the only decimal sign, an optional
// exponent; reading stops at the first other character. No digits gives 0.
double LeadingNumber(QStringView text);

// General number format: whole numbers without decimals, no grouping,
// "." as decimal sign ("7", "12.5", "-3").
QString FormatNumber(double value);
// True when FormatNumber writes the value as plain decimal digits: finite,
// and neither so large nor so small that it would take an exponent ("1e+20",
// "1e-07"), which the server does not read as the same number.
bool IsPlainDecimal(double value);

// Blanks at both ends removed (blanks only, as the files were written).
QString Trim(QStringView text);

// Windows-1252 on files and on the wire. Bytes the code page leaves
// undefined map to the C1 control of the same value, so every byte string
// survives a round trip; characters outside the code page become "?".
QString FromWin1252(QByteArrayView bytes);
QByteArray ToWin1252(QStringView text);
// One UTF-16 unit, as ToWin1252 writes it.
char Win1252Byte(char16_t unit);

// "dd.mm.yyyy" and "hh:mm:ss" as the local files write them.
QString DateText(const QDate &date);
QString TimeText(const QTime &time);

} // namespace shared
