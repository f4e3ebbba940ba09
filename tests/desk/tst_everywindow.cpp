// Every window of the program, opened with long real texts (names, the
// history notice, server messages), shows each label, button and field
// whole in the font the program sets, at the sizes of its reference layout.
#include "admin/frmprogupdate.h"
#include "admin/frmsetup.h"
#include "admin/frmsyspass.h"
#include "app/global.h"
#include "desk/frmdrivback.h"
#include "desk/frmdrivnum.h"
#include "desk/frmmainmenu.h"
#include "desk/frmneworders.h"
#include "desk/frmshoworder.h"
#include "desk/frmxdisc.h"
#include "desk/neworders.h"
#include "history/frmcanpw.h"
#include "history/frmhistory.h"
#include "history/frmhistwarn.h"
#include "link/exchange.h"
#include "link/frmlogin.h"
#include "link/frmnoconnect.h"
#include "link/frmsock.h"
#include "print/printerport.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"
#include "ui/msgbox.h"
#include "ui/window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Long real texts, some with Norwegian letters. They feed the fake server, the program globals and
// the expected label texts, so each window is filled at about its widest.
const QString kCompany = u"Pizzabakeriet på hjørnet i Ålesund sentrum AS"_s;
const QString kDepartment = u"Avd. Moa Syd, Spjelkavik kjøpesenter"_s;
const QString kServer = u"ordre.pizzabakeriet-aalesund.no"_s;
const QString kDriver = u"Åsmund Økland-Kristiansen"_s;
const QString kMessage =
    u"Bestilling nr 1234567 er allerede levert av en annen sjåfør og kan ikke endres. "
    "Kontakt kjedens kundeservice på telefon 22 33 44 55 dersom beløpet ikke stemmer."_s;

// Builds the report name of a control as window name, slash, control name, space and class name. A
// failure can then be traced to one widget of one window.
QString Where(const QWidget *w)
{
    return w->window()->objectName() + u'/' + w->objectName() + u' ' +
           QString::fromLatin1(w->metaObject()->className());
}

// A control must lie inside its window, or part of it is never seen.
bool InsideParent(const QWidget *w)
{
    const QWidget *parent = w->parentWidget();
    // A control with no parent passes. Geometry is relative to the parent, so it is tested against
    // the parent's own rectangle anchored at 0,0.
    return !parent || QRect(QPoint(0, 0), parent->size()).contains(w->geometry());
}

// Labels by their own size hint: on one line the text's width and height,
// wrapped the height its width needs, and room for the longest word.
bool LabelShowsAll(const QLabel *l)
{
    if (l->wordWrap())
        return l->heightForWidth(l->width()) <= l->height() &&
               l->minimumSizeHint().width() <= l->width();
    // An unwrapped label needs its whole size hint, in both directions.
    const QSize need = l->sizeHint();
    return need.width() <= l->width() && need.height() <= l->height();
}

// Buttons by the room the style leaves inside the frame.
bool ButtonShowsAll(const QPushButton *b)
{
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    // The contents rectangle is what the style leaves inside frame and padding. Only the width is
    // checked against it; the height is checked against the whole button.
    const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
    // TextShowMnemonic measures the text as drawn, so an ampersand that marks a shortcut key is
    // not counted as a character.
    const QSize need = b->fontMetrics().size(Qt::TextShowMnemonic, b->text());
    return need.width() <= room.width() && need.height() <= b->height();
}

// Fields by the room inside the frame, less the field's own margin of two
// pixels each side and the cursor.
bool FieldShowsAll(const QLineEdit *f)
{
    QStyleOptionFrame opt;
    opt.initFrom(f);
    // The option is filled the way a line edit fills it for painting, so the style returns the
    // same contents rectangle the field really draws into. A frameless field gets line width 0.
    opt.rect = f->rect();
    opt.lineWidth =
        f->hasFrame() ? f->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, f) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    const QRect room = f->style()
                           ->subElementRect(QStyle::SE_LineEditContents, &opt, f)
                           .marginsRemoved(f->textMargins());
    // For example, text with an advance of 100 pixels needs 100 + 4 + 1 = 105 pixels of room.
    const int need = f->fontMetrics().horizontalAdvance(f->displayText()) + 2 * 2 + 1;
    return need <= room.width() && f->fontMetrics().height() <= room.height();
}

// Every item must fit the edit field, not just the current one, because choosing another item
// shows it in the same box. Only widths are compared.
bool ComboShowsAll(const QComboBox *c)
{
    QStyleOptionComboBox opt;
    opt.initFrom(c);
    opt.editable = c->isEditable();
    opt.frame = c->hasFrame();
    opt.currentText = c->currentText();
    const QRect room =
        c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
    int widest = 0;
    for (int i = 0; i < c->count(); ++i)
        widest = qMax(widest, c->fontMetrics().horizontalAdvance(c->itemText(i)));
    return widest <= room.width();
}

// The controls of the window that show less than their whole text.
QStringList Clipped(QWidget *window)
{
    // Polishing and activating the layout settles fonts and geometry before anything is measured.
    // The exchange windows are never shown, so without this their controls would not yet be
    // placed.
    window->ensurePolished();
    if (window->layout())
        window->layout()->activate();
    QStringList bad;
    // Reports a control when its text is not whole or it pokes out of its parent. The line gives
    // its size, position, size hint and the font family actually used.
    const auto check = [&](QWidget *w, const QString &text, bool whole) {
        // isVisibleTo rather than isVisible, so controls of a window that is never shown are still
        // checked. Controls with empty text are skipped.
        if (!w->isVisibleTo(window) || text.isEmpty())
            return;
        if (!whole || !InsideParent(w))
            bad << Where(w) + u": \""_s + text + u"\" in "_s + QString::number(w->width()) + u'x' +
                       QString::number(w->height()) + u" at "_s + QString::number(w->x()) + u',' +
                       QString::number(w->y()) + u", needs "_s +
                       QString::number(w->sizeHint().width()) + u'x' +
                       QString::number(w->sizeHint().height()) + u" in "_s +
                       QFontInfo(w->font()).family();
    };
    // Each kind of control gets its own measure, because each draws its text in a differently
    // shaped area.
    for (QLabel *l : window->findChildren<QLabel *>())
        check(l, l->text(), LabelShowsAll(l));
    for (QPushButton *b : window->findChildren<QPushButton *>())
        check(b, b->text(), ButtonShowsAll(b));
    for (QLineEdit *f : window->findChildren<QLineEdit *>()) {
        // A combo box's own field is checked with the combo box.
        if (!qobject_cast<QComboBox *>(f->parentWidget()))
            check(f, f->displayText(), FieldShowsAll(f));
    }
    for (QComboBox *c : window->findChildren<QComboBox *>())
        check(c, c->currentText(), ComboShowsAll(c));
    return bad;
}

} // namespace

// Each test or row calls Prepare for fresh program state and a fresh fake server. cleanup then
// drops the server and requires that no modal window is left open.
class TestEveryWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<desktest::DeskServer> m_server;

    // Must run before any window is opened. The windows read the globals and the server data it
    // sets up.
    void Prepare()
    {
        // Replacing the previous temporary directory removes it, so each run starts in an empty
        // one.
        m_dir = std::make_unique<QTemporaryDir>();
        app::AppState &g = testsupport::ResetProgramState(m_dir->path());
        // Logging and printing are off, so a run writes no log and sends nothing to a printer.
        g.LogEnabled = false;
        g.PrintEnabled = false;
        g.CompanyId = u"10234"_s;
        g.DepartmentNo = u"127"_s;
        g.DepartmentPassword = u"PIZZA2026"_s;
        m_server = std::make_unique<desktest::DeskServer>();
        m_server->CompanyName = kCompany;
        m_server->DepartmentName = kDepartment;
        m_server->Attach();
        g.UpdateHost = u"oppdatering.pizzabakeriet-aalesund.no"_s;

        // One undelivered order, 101. Its row is the order number, the field separator, then the
        // display line with a long street name.
        m_server->Undelivered = {
            u"101"_s + shared::FieldSeparator +
            u"101     Bjørnstjerne Bjørnsons gate 128 B  B4     436,50 07.12.2026 18:05"_s};
        // The second DRIVEBACK call is answered with that row in Windows-1252 inside a <2> tag.
        // Every other call gets <3>T</3>.
        m_server->Override[u"DRIVEBACK"_s] =
            [row = m_server->Undelivered.first()](const desktest::Seen &seen) {
                return seen.CallNo == 2 ? "<2>" + shared::ToWin1252(row) + "</2>"
                                        : QByteArray("<3>T</3>");
            };
        // The printed order text carries the long company and department names.
        m_server->OrderText[101] = {u"========================================"_s, kCompany,
                                    kDepartment, u"Bestilling nr: 101"_s};
        // Order 101 belongs to driver 17, who has the long name. The order view then fills its
        // driver label with kDriver.
        m_server->DriverOf[101] = 17;
        m_server->Drivers[17] = {kDriver, u"+47 912 34 501"_s};
        // Windows that show the current order open on 101.
        desk::Desk().CurOrderNum = 101;
    }

    // Returns the window for a row name, or nullptr for an unknown name, which then fails QVERIFY
    // in windows(). Each window's objectName must equal its row name.
    std::unique_ptr<QDialog> Open(const QString &name)
    {
        if (name == u"frmMainMenu") {
            // The menu names a server other than the usual one in red.
            const QString scripted = app::Global().ServerHost;
            app::Global().ServerHost = kServer;
            auto menu = std::make_unique<desk::frmMainMenu>();
            app::Global().ServerHost = scripted;
            app::Global().CompanyName = kCompany;
            app::Global().DepartmentName = kDepartment;
            menu->ShowCompDepa();
            return menu;
        }
        if (name == u"frmNewOrders") {
            auto screen = std::make_unique<desk::frmNewOrders>();
            // Stopping the timer keeps the screen from refreshing while it is being measured.
            screen->Timer1->stop();
            // With the printer alarm at its longest: a long printer name.
            print::PrinterAlarm::Instance().Raise(
                u"Skriveren avviser tilkoblingen (kasse-skriver-bjoernstjerne.pizzabakeriet-aalesund.no:9100)."_s);
            return screen;
        }
        if (name == u"frmShowOrder")
            return std::make_unique<desk::frmShowOrder>();
        if (name == u"frmDrivNum")
            return std::make_unique<desk::frmDrivNum>();
        if (name == u"frmDrivBack")
            return std::make_unique<desk::frmDrivBack>(desk::Employee{17, 12, kDriver});
        if (name == u"frmXDisc")
            return std::make_unique<desk::frmXDisc>(101);
        if (name == u"frmHistory")
            return std::make_unique<history::frmHistory>();
        if (name == u"frmHistWarn")
            return std::make_unique<history::frmHistWarn>();
        if (name == u"frmCanPW")
            return std::make_unique<history::frmCanPW>();
        if (name == u"frmSysPass")
            return std::make_unique<admin::frmSysPass>();
        if (name == u"frmSetup")
            return std::make_unique<admin::frmSetup>();
        if (name == u"frmProgUpdate")
            return std::make_unique<admin::frmProgUpdate>();
        if (name == u"frmNoConnect")
            return std::make_unique<comm::frmNoConnect>();
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        // As the program's start-up sets them.
        QApplication::setFont(ui::DefaultFont());
        // Standard toolkit buttons, such as those of message boxes, then carry the Norwegian texts
        // that are measured.
        ui::UseNorwegianToolkitTexts();
        // Without the font the windows were fitted to, every check below
        // would measure another program.
        QCOMPARE(QFontInfo(ui::DefaultFont()).family(), QString::fromUtf16(ui::DefaultFontFamily));
    }

    void cleanup()
    {
        // Dropping the server after each test means the next Prepare starts without the previous
        // server's replies.
        m_server.reset();
        // A modal window left open would block the tests that follow.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void windows_data()
    {
        QTest::addColumn<QString>("name");
        // One row per window. The row name is also the objectName the opened window must have.
        for (const char *name : {"frmMainMenu", "frmNewOrders", "frmShowOrder", "frmDrivNum",
                                 "frmDrivBack", "frmXDisc", "frmHistory", "frmHistWarn", "frmCanPW",
                                 "frmSysPass", "frmSetup", "frmProgUpdate", "frmNoConnect"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void windows()
    {
        QFETCH(QString, name);
        Prepare();
        const std::unique_ptr<QDialog> window = Open(name);
        QVERIFY(window);
        QCOMPARE(window->objectName(), name);
        // The window is shown and exposed, and pending events are processed, so layouts and
        // resizes are done before measuring.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
        const QStringList clipped = Clipped(window.get());
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u'\n')));
        window->hide();
    }

    // The login and waiting windows close by themselves once their exchange
    // is done, so they are looked at unshown.
    void windowsOfAnExchange()
    {
        Prepare();
        // The exchange is only needed to build the waiting window; it is never run.
        comm::Exchange exchange{QString()};
        comm::frmSock sock(exchange);
        QStringList clipped = Clipped(&sock);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u'\n')));
        comm::frmLogin login;
        clipped = Clipped(&login);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u'\n')));
    }

    // The long texts as they really come: the names on the menu and the
    // driver in the order view, filled by the server's replies.
    void textsFromTheServer()
    {
        Prepare();
        desk::frmShowOrder view;
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Waits until the server's reply has put the driver's name into the label. If it never
        // does, qWaitFor times out and the test fails.
        QVERIFY(QTest::qWaitFor([&] { return view.lblDrivInfo->text().contains(kDriver); }));
        QStringList clipped = Clipped(&view);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u'\n')));
        view.hide();

        // A short name after a long one gets the label's own size back.
        desk::frmMainMenu menu;
        // The label's font before any long name, for comparison below.
        const QFont own = menu.lblCompName->font();
        // The name is longer than kCompany. ShowCompDepa must shrink the font so that it fits.
        app::Global().CompanyName = kCompany + u" og omegn"_s;
        menu.ShowCompDepa();
        QVERIFY(menu.lblCompName->font().pointSizeF() < own.pointSizeF());
        clipped = Clipped(&menu);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u'\n')));
        // A short name must bring the label back to exactly its own font size.
        app::Global().CompanyName = u"Pizza Nord AS"_s;
        menu.ShowCompDepa();
        QCOMPARE(menu.lblCompName->font().pointSizeF(), own.pointSizeF());
    }

    void messageBoxes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("info") << 0;
        QTest::newRow("error") << 1;
        QTest::newRow("question") << 2;
    }
    void messageBoxes()
    {
        QFETCH(int, kind);
        Prepare();
        // The list starts non-empty, so the final check fails with "no box" if no message box ever
        // appears.
        QStringList clipped = {u"no box"_s};
        // The handler runs when the box opens. It names the box so that reports read box/...,
        // measures it, then answers No when there is a No button and accepts otherwise, so the
        // modal call returns.
        auto box = testsupport::WhenMessageBox([&](QWidget *w) {
            w->setObjectName(u"box"_s);
            clipped = Clipped(w);
            auto *b = static_cast<QMessageBox *>(w);
            if (b->button(QMessageBox::No))
                testsupport::AnswerNo(b);
            else
                b->accept();
        });
        // Row 0 shows information, row 1 an error, row 2 a yes/no question led by the driver's
        // name.
        if (kind == 0)
            ui::ShowInfo(kMessage);
        else if (kind == 1)
            ui::ShowError(kMessage);
        else
            ui::AskYesNo(kDriver + u" - "_s + kMessage);
        // Answered confirms the handler ran and closed the box.
        QVERIFY(box->Answered());
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u'\n')));
    }
};

KRV_TEST_MAIN(TestEveryWindow)
#include "tst_everywindow.moc"
