#pragma once

#include "print/print.h"

#include <QFont>
#include <QPainter>
#include <QPrinter>

namespace print {

// The system printer through Qt's print support. The font list is the
// system's unless one is given (tests render to a PDF with a list of their
// own).
class QtSystemPrinter : public SystemPrinter
{
public:
    QtSystemPrinter();
    explicit QtSystemPrinter(QStringList fontNames);
    ~QtSystemPrinter() override;

    // Before the first line: output format, file name, page layout.
    QPrinter &Printer() { return m_printer; }

    QStringList FontNames() const override { return m_fontNames; }
    QString FontName() const override { return m_font.family(); }
    void SetFontName(const QString &name) override;
    bool PrintLine(const QString &line) override;
    bool EndDocument() override;
    QString ErrorText() const override { return m_error; }

private:
    bool Begin();

    QPrinter m_printer;
    QPainter m_painter;
    QStringList m_fontNames;
    QFont m_font;
    bool m_started = false;
    bool m_refused = false;
    qreal m_y = 0;
    QString m_error;
};

} // namespace print
