/*
 * Draws the order print's lines on a system printer through Qt, starting the document at the first
 * line and breaking pages by font height. Printers come from a replaceable maker.
 * PrintOnSystemPrinter picks a font, prints from index 1 with form feeds removed, and ends the
 * document. The first refusal stops printing, and its ErrorText becomes the error.
 */
#include "print/systemprinter.h"

#include <QFontDatabase>
#include <QFontMetricsF>

using namespace Qt::StringLiterals;

namespace print {
namespace {

std::unique_ptr<SystemPrinter> MakeQtPrinter()
{
    return std::make_unique<QtSystemPrinter>();
}

PrinterMaker g_maker = &MakeQtPrinter;

} // namespace

// The font list searched by SetPrinterFont is the installed font families.
QtSystemPrinter::QtSystemPrinter() : QtSystemPrinter(QFontDatabase::families()) {}

QtSystemPrinter::QtSystemPrinter(QStringList fontNames)
    : m_printer(QPrinter::HighResolution), m_fontNames(std::move(fontNames))
{
    m_printer.setDocName(u"KRVMini"_s);
}

QtSystemPrinter::~QtSystemPrinter()
{
    if (m_painter.isActive())
        m_painter.end();
}

void QtSystemPrinter::SetFontName(const QString &name)
{
    m_font.setFamily(name);
    // Before the document starts only m_font changes; Begin applies it to the painter.
    if (m_started)
        m_painter.setFont(m_font);
}

bool QtSystemPrinter::Begin()
{
    // A refusal sticks: once begin has failed, every later line and EndDocument return false
    // without trying again.
    if (m_refused)
        return false;
    if (m_started)
        return true;
    if (!m_printer.isValid() || !m_painter.begin(&m_printer)) {
        m_refused = true;
        // Names the printer or output file when one is set; with neither set, no printer is
        // installed.
        m_error = m_printer.printerName().isEmpty() && m_printer.outputFileName().isEmpty()
                      ? u"no printer installed"_s
                      : u"printer "_s + m_printer.printerName() + m_printer.outputFileName() +
                            u" refused the job"_s;
        return false;
    }
    m_painter.setFont(m_font);
    m_started = true;
    m_y = 0;
    return true;
}

bool QtSystemPrinter::PrintLine(const QString &line)
{
    if (!Begin())
        return false;
    const QFontMetricsF metrics(m_painter.font(), m_painter.device());
    const qreal pageHeight = m_printer.height();
    // A new page starts only when the page already holds a line, so a line taller than the page
    // prints alone instead of producing blank pages.
    if (m_y > 0 && m_y + metrics.height() > pageHeight) {
        if (!m_printer.newPage()) {
            m_error = u"printer stopped at a new page"_s;
            return false;
        }
        m_y = 0;
    }
    // Text is placed by its baseline, one ascent below m_y, and m_y then moves down by the line
    // spacing.
    m_painter.drawText(QPointF(0, m_y + metrics.ascent()), line);
    m_y += metrics.lineSpacing();
    return true;
}

bool QtSystemPrinter::EndDocument()
{
    if (m_refused)
        return false;
    // A document that has no lines was never begun; this is the "true when nothing was printed"
    // case.
    if (!m_started)
        return true;
    // Cleared first, so a later PrintLine begins a new document.
    m_started = false;
    if (!m_painter.end()) {
        m_error = u"the document could not be finished"_s;
        return false;
    }
    return true;
}

void SetPrinterMaker(PrinterMaker maker)
{
    g_maker = maker ? std::move(maker) : &MakeQtPrinter;
}

std::unique_ptr<SystemPrinter> MakeSystemPrinter()
{
    return g_maker();
}

void SetPrinterFont(SystemPrinter &printer, const QString &fontName, bool exactOnly)
{
    const QStringList names = printer.FontNames();
    // Both sides are uppercased. The whole list is searched for an exact match before any prefix
    // match, so "Courier" prefers "courier" over an earlier "Courier New".
    const QString wanted = fontName.toUpper();
    for (const QString &name : names) {
        if (name.toUpper() == wanted) {
            printer.SetFontName(name);
            return;
        }
    }
    if (exactOnly)
        return;
    for (const QString &name : names) {
        if (name.toUpper().startsWith(wanted)) {
            printer.SetFontName(name);
            return;
        }
    }
}

void ChoosePrinterFont(SystemPrinter &printer)
{
    SetPrinterFont(printer, u"Courier"_s, true);
    // Each step checks the printer's current font, so a step that found nothing leaves it
    // unchanged and the next one is tried; if none matches, the font stays as it was.
    if (printer.FontName().toUpper() == u"COURIER")
        return;
    SetPrinterFont(printer, u"Courier 17cpi"_s, true);
    if (printer.FontName().toUpper() == u"COURIER 17CPI")
        return;
    SetPrinterFont(printer, u"Line"_s, false);
    if (printer.FontName().toUpper().startsWith(u"LINE"))
        return;
    SetPrinterFont(printer, u"Courier"_s, false);
}

bool PrintOnSystemPrinter(const QStringList &lines, QString *error)
{
    const std::unique_ptr<SystemPrinter> printer = MakeSystemPrinter();
    ChoosePrinterFont(*printer);
    bool handedOn = true;
    // Page breaks come from the line height, so form feeds are removed; printing stops at the
    // first refused line.
    for (qsizetype i = 1; i < lines.size() && handedOn; ++i)
        handedOn = printer->PrintLine(QString(lines[i]).remove(QChar(0x0C)));
    if (handedOn)
        handedOn = printer->EndDocument();
    if (!handedOn && error)
        *error = printer->ErrorText();
    return handedOn;
}

} // namespace print
