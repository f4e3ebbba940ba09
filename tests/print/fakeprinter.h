#pragma once

#include "print/print.h"

#include <QList>
#include <QStringList>

namespace testsupport {

// What fake printers were asked to do, kept after the printers are gone.
struct PrinterRecord
{
    QStringList FontsSet;
    QList<QStringList> Documents; // lines of each ended document
    int Made = 0;
};

// A system printer that records instead of printing; it refuses the job at
// line refuseAtLine (0 = the first) when that is not -1.
class FakePrinter : public print::SystemPrinter
{
public:
    FakePrinter(PrinterRecord &record, QStringList fonts, QString font, int refuseAtLine = -1)
        : m_record(record), m_fonts(std::move(fonts)), m_font(std::move(font)),
          m_refuseAtLine(refuseAtLine)
    {
        ++m_record.Made;
    }
    QStringList FontNames() const override { return m_fonts; }
    QString FontName() const override { return m_font; }
    void SetFontName(const QString &name) override
    {
        m_font = name;
        m_record.FontsSet << name;
    }
    bool PrintLine(const QString &line) override
    {
        if (m_lines.size() == m_refuseAtLine)
            return false;
        m_lines << line;
        return true;
    }
    bool EndDocument() override
    {
        if (!m_lines.isEmpty())
            m_record.Documents << m_lines;
        return true;
    }
    QString ErrorText() const override { return QStringLiteral("out of paper"); }

private:
    PrinterRecord &m_record;
    QStringList m_fonts;
    QString m_font;
    QStringList m_lines;
    int m_refuseAtLine;
};

} // namespace testsupport
