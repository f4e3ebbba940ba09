/*
 * Qt Test suite that drives the history window, its password window and its notice against a fake
 * desk server and a manual clock. init rebuilds the program state for each test function. It
 * attaches a DeskServer and overrides two commands: HISTORY answers with <2> lines taken from
 * m_history by the filter key in the request, and DEPACAN answers with the next queued <3> result.
 * Each test fills m_history with Day, opens the window through Open, and registers the helpers
 * that answer modal windows before pressing the key that opens them. It then compares the list
 * rows, the selection and the request texts gathered by Sent.
 */
#include "app/global.h"
#include "desk/frmshoworder.h"
#include "desk/neworders.h"
#include "history/frmcanpw.h"
#include "history/frmhistory.h"
#include "history/frmhistwarn.h"
#include "history/history.h"
#include "shared/clock.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"
#include "ui/itemdata.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using desktest::DeskServer;

namespace {

// The separator as a QString, so it can be concatenated into request texts and lines.
const QString Sep = QString(shared::FieldSeparator);

// Builds one reply element the way the server sends it, with the text in Windows-1252; Tag(3, "T")
// gives "<3>T</3>".
QByteArray Tag(int n, const QString &text)
{
    const QByteArray t = QByteArray::number(n);
    return "<" + t + ">" + shared::ToWin1252(text) + "</" + t + ">";
}

// The exact request text the window is expected to send for a filter key; HistoryRequest(12345678)
// is "HISTORY 17", Sep, "12345678".
QString HistoryRequest(int key)
{
    return u"HISTORY 17"_s + Sep + QString::number(key);
}

// Collects the shown texts of every item in list order, so a whole list is compared at once.
QStringList Rows(const QListWidget *list)
{
    QStringList rows;
    for (int i = 0; i < list->count(); ++i)
        rows << list->item(i)->text();
    return rows;
}

// The row that is selected, -1 when none is.
int SelectedRow(const QListWidget *list)
{
    // Relies on desk::HasSelection rather than on currentRow alone, and gives -1 so that
    // empty-list cases compare as a plain number.
    return desk::HasSelection(list) ? list->currentRow() : -1;
}

// Types into the password window and presses Enter.
void EnterPassword(QWidget *w, const QString &password)
{
    // The cast holds because callers register this function only for windows named frmCanPW;
    // Return then takes the same path as OK.
    auto *pw = static_cast<history::frmCanPW *>(w);
    QTest::keyClicks(pw->txtPW, password);
    QTest::keyClick(pw->txtPW, Qt::Key_Return);
}

} // namespace

// The fields are rebuilt in init for every test function, so no data carries over between tests.
class TestHistory : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // The fake server that records every request in Requests and answers through Override and
    // OrderText.
    std::unique_ptr<DeskServer> m_server;
    // Owned here and installed globally with SetClock; cleanup uninstalls it before init replaces
    // it.
    std::unique_ptr<shared::ManualClock> m_clock;
    // HISTORY lines by filter key, "key¹text" as sent.
    QHash<int, QStringList> m_history;
    // The next DEPACAN results, in order; an empty result when none is left.
    QStringList m_cancelResults;

    // Returns the window already shown. A timeout only warns, so the test goes on and its later
    // comparisons report the failure.
    std::unique_ptr<history::frmHistory> Open()
    {
        auto form = std::make_unique<history::frmHistory>();
        form->show();
        // The exchange window of the first load may keep the activation on a
        // platform without a window manager: wait for the load, not for it.
        if (!QTest::qWaitFor([&] { return form->HistoryActivated(); }))
            qWarning("the history window was never activated");
        return form;
    }

    // Lines whose texts are "L<order>", for orders 101, 102, ...
    void Day(int key, int lines, int first = 101)
    {
        // Stores "number, Sep, L number" per line; Day(20270101, 2, 201) gives "201¹L201" and
        // "202¹L202". The list shows only the text, and the item data holds the number (102.0 in
        // oneLoadPerOpening).
        QStringList rows;
        for (int i = 0; i < lines; ++i)
            rows << QString::number(first + i) + Sep + u"L"_s + QString::number(first + i);
        m_history[key] = rows;
    }

    QStringList Sent(const QString &command) const
    {
        // Keeps every matching request in the order it was sent, so comparisons check both count
        // and content.
        QStringList out;
        for (const desktest::Seen &s : m_server->Requests)
            if (s.Command == command)
                out << s.Text();
        return out;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // Each test function starts from a fresh temporary directory.
        app::AppState &g = testsupport::ResetProgramState(m_dir->path());
        g.LogEnabled = false;
        // copyPrint still expects a PRINTORD request with printing off, so sending it does not
        // depend on this flag.
        g.PrintEnabled = false;
        // Company 1001 with password PASS is neither the discount company nor latest-only, as the
        // companyVariants rows show.
        g.CompanyId = u"1001"_s;
        g.DepartmentPassword = u"PASS"_s;
        m_server = std::make_unique<DeskServer>();
        m_server->Attach();
        // Cleared so that a key no test has filled yields no lines through value().
        m_history.clear();
        m_cancelResults.clear();
        m_server->Override[u"HISTORY"_s] = [this](const desktest::Seen &s) {
            QByteArray out;
            // Section 1 of the parameters is the filter key; an unknown key gives an empty body,
            // which the window shows as an empty list.
            for (const QString &line : m_history.value(s.Params.section(Sep, 1).toInt()))
                out += Tag(2, line);
            return out;
        };
        m_server->Override[u"DEPACAN"_s] = [this](const desktest::Seen &) {
            // Each DEPACAN takes one queued result; with none left the body is empty, which the
            // "no result" row treats as a refusal.
            return m_cancelResults.isEmpty() ? QByteArray() : Tag(3, m_cancelResults.takeFirst());
        };
        // Friday 1 January 2027: the filter runs back across the year end.
        m_clock = std::make_unique<shared::ManualClock>(QDateTime(QDate(2027, 1, 1), QTime(10, 0)));
        // The filter days are counted from this instant: item 1 is 1 Jan 2027, item 2 is 31 Dec
        // 2026, and item 90 is 89 days back, Sunday 4 Oct 2026.
        shared::SetClock(m_clock.get());
    }
    void cleanup()
    {
        // Fails the test while any modal window is still open.
        QTRY_VERIFY(!QApplication::activeModalWidget());
        // Uninstalled before m_clock is replaced in the next init, so the global clock never
        // points at a destroyed object.
        shared::SetClock(nullptr);
        // Destroyed here because its overrides capture this test object.
        m_server.reset();
    }

    void loadBuildsTheWindow()
    {
        // Constructed but never shown, so no load has run yet.
        history::frmHistory form;
        QCOMPARE(form.windowTitle(), u"Historikk"_s);
        QCOMPARE(form.lblHead->text(),
                 u"Best.nr  Adresse                        Beløp Bet    Dato        Tid   Status  "
                 "Sjåf  Kjørt"_s);
        QCOMPARE(form.lblHead->text().size(), 90);
        // The entry "100 Siste" plus 90 days; a day's item data is its date written as yyyymmdd.
        QCOMPARE(form.cmbFilter->count(), 91);
        QCOMPARE(form.cmbFilter->currentIndex(), 0);
        QCOMPARE(form.cmbFilter->itemText(0), u"100 Siste"_s);
        QCOMPARE(form.cmbFilter->itemData(0).toInt(), 12345678);
        QCOMPARE(form.cmbFilter->itemText(1), u"Fredag  01.01.2027"_s);
        QCOMPARE(form.cmbFilter->itemData(1).toInt(), 20270101);
        QCOMPARE(form.cmbFilter->itemText(2), u"Torsdag 31.12.2026"_s);
        QCOMPARE(form.cmbFilter->itemData(2).toInt(), 20261231);
        QCOMPARE(form.cmbFilter->itemText(90), u"Søndag  04.10.2026"_s);
        // Tab skips the buttons and the filter; only the list takes tab focus.
        for (QWidget *w : std::initializer_list<QWidget *>{
                 form.cmdShow, form.cmdPrint, form.cmdExit, form.cmbFilter, form.cmdCancel})
            QVERIFY2(!(w->focusPolicy() & Qt::TabFocus), qPrintable(w->objectName()));
        QVERIFY(form.lstList->focusPolicy() & Qt::TabFocus);
        // Esc goes to the exit button.
        QCOMPARE(form.CancelButton(), form.cmdExit);
        // Nothing is loaded before the window is first active.
        QVERIFY(!form.HistoryActivated());
        QVERIFY(m_server->Requests.isEmpty());
    }

    // The company that grants discounts, and the departments of it that see
    // the latest orders only; a company ID that merely contains 3014 is
    // another company.
    void companyVariants_data()
    {
        QTest::addColumn<QString>("company");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("latestOnly");
        QTest::newRow("other company") << u"1001"_s << u"PASSX"_s << u"Annuler (F9)"_s << false;
        QTest::newRow("contains 3014") << u"13014"_s << u"PASSX"_s << u"Annuler (F9)"_s << false;
        QTest::newRow("3014") << u"3014"_s << u"PASS"_s << u"Rabatt (F9)"_s << false;
        QTest::newRow("3014, x") << u"3014"_s << u"passx"_s << u"Rabatt (F9)"_s << true;
        QTest::newRow("3014, X") << u"3014"_s << u"PASSX"_s << u"Rabatt (F9)"_s << true;
    }
    // In the latest-only rows F9 must open nothing. The helper gets a 500 ms limit, and 600 ms of
    // waiting proves that no question appeared.
    void companyVariants()
    {
        QFETCH(QString, company);
        QFETCH(QString, password);
        QFETCH(QString, caption);
        QFETCH(bool, latestOnly);
        app::Global().CompanyId = company;
        app::Global().DepartmentPassword = password;
        Day(12345678, 2);
        auto form = Open();
        QCOMPARE(form->cmdCancel->text(), caption);
        QCOMPARE(form->cmdCancel->isHidden(), latestOnly);
        QCOMPARE(form->cmbFilter->isHidden(), latestOnly);
        QCOMPARE(form->lblFilter->isHidden(), latestOnly);
        // Exactly one HISTORY request, with the "100 Siste" key, even while the filter is hidden.
        QCOMPARE(Sent(u"HISTORY"_s), QStringList{HistoryRequest(12345678)});

        // F9: the question, or nothing at all while the button is hidden.
        auto question =
            testsupport::WhenMessageBox(&testsupport::AnswerNo, latestOnly ? 500 : 5000);
        QTest::keyClick(form.get(), Qt::Key_F9);
        QTRY_VERIFY(latestOnly || question->Answered());
        if (latestOnly) {
            QTest::qWait(600);
            QVERIFY(!question->Answered());
        } else {
            QCOMPARE(question->WindowText(), history::CancelQuestion(company));
        }
        // The question is answered No, or never appears, so no DEPACAN is sent.
        QCOMPARE(Sent(u"DEPACAN"_s), QStringList());
    }

    // One load per opening: the order view and the questions closing
    // re-activate the window without reloading it.
    void oneLoadPerOpening()
    {
        Day(12345678, 3);
        // The order view's text for order 102, served by the fake server.
        m_server->OrderText[102] = {u"Ordre 102"_s};
        auto form = Open();
        QCOMPARE(Rows(form->lstList), (QStringList{u"L101"_s, u"L102"_s, u"L103"_s}));
        QCOMPARE(SelectedRow(form->lstList), 0);
        QCOMPARE(ui::ItemData(form->lstList->item(1)), 102.0);

        // Down moves the selection to row 1, which is order 102.
        QTest::keyClick(form->lstList, Qt::Key_Down);
        QStringList shown;
        // Waits for both the order view and its single GETDBLFLD request before reading the rows
        // and closing the view with Esc.
        auto view = testsupport::WhenWindowReady(
            u"frmShowOrder"_s, [&] { return m_server->Count(u"GETDBLFLD"_s) == 1; },
            [&](QWidget *w) {
                shown = Rows(static_cast<desk::frmShowOrder *>(w)->lstList);
                QTest::keyClick(w, Qt::Key_Escape);
            });
        // F2 opens the selected order and makes it the current one.
        QTest::keyClick(form.get(), Qt::Key_F2);
        QTRY_VERIFY(view->Answered());
        QCOMPARE(desk::Desk().CurOrderNum, 102.0);
        QCOMPARE(shown, QStringList{u"Ordre 102"_s});

        // F3 asks about a copy print and F9 asks about cancelling; both questions are answered No.
        auto no = testsupport::WhenMessageBox(&testsupport::AnswerNo);
        QTest::keyClick(form.get(), Qt::Key_F3);
        QTRY_VERIFY(no->Answered());
        auto noCancel = testsupport::WhenMessageBox(&testsupport::AnswerNo);
        QTest::keyClick(form.get(), Qt::Key_F9);
        QTRY_VERIFY(noCancel->Answered());
        // Active once more, as after every closed window.
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QVERIFY(form->HistoryActivated());

        // The view and the two questions re-activated the window without a second HISTORY, and the
        // selection stayed on row 1.
        QCOMPARE(Sent(u"HISTORY"_s), QStringList{HistoryRequest(12345678)});
        QCOMPARE(SelectedRow(form->lstList), 1);
        QCOMPARE(form->lstList->count(), 3);
    }

    // A filter choice replaces the list and selects its first line; a day
    // without orders leaves the list empty with nothing selected.
    void filterChoiceReloads()
    {
        Day(12345678, 3);
        Day(20270101, 2, 201);
        auto form = Open();
        QTest::keyClick(form->lstList, Qt::Key_Down);
        // One step down the filter selects 1 Jan 2027 and loads its two lines; the next step
        // selects 31 Dec 2026, which has no lines.
        QTest::keyClick(form->cmbFilter, Qt::Key_Down);
        QCOMPARE(Rows(form->lstList), (QStringList{u"L201"_s, u"L202"_s}));
        QCOMPARE(SelectedRow(form->lstList), 0);

        QTest::keyClick(form->cmbFilter, Qt::Key_Down);
        QCOMPARE(form->lstList->count(), 0);
        QCOMPARE(SelectedRow(form->lstList), -1);
        QCOMPARE(Sent(u"HISTORY"_s),
                 (QStringList{HistoryRequest(12345678), HistoryRequest(20270101),
                              HistoryRequest(20261231)}));
    }

    // With no line selected F2, F3 and F9 open nothing and send nothing.
    void emptyListKeysDoNothing()
    {
        // No Day was filled, so the list is empty. Any modal window that opened within 500 ms
        // would be closed with Esc and marked answered.
        auto form = Open();
        QCOMPARE(form->lstList->count(), 0);
        auto any =
            testsupport::AnswerModal([](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); }, 500);
        for (Qt::Key key : {Qt::Key_F2, Qt::Key_F3, Qt::Key_F9})
            QTest::keyClick(form.get(), key);
        QTest::qWait(600);
        QVERIFY(!any->Answered());
        // Texts covers every request, so this proves only the first load went out.
        QCOMPARE(m_server->Texts(), QStringList{HistoryRequest(12345678)});
    }

    void copyPrint_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes prints") << true;
        QTest::newRow("no prints nothing") << false;
    }
    void copyPrint()
    {
        QFETCH(bool, yes);
        Day(12345678, 2);
        auto form = Open();
        // Selects row 1, order 102, before F3 asks about it.
        QTest::keyClick(form->lstList, Qt::Key_Down);
        bool noIsDefault = false;
        auto question = testsupport::WhenMessageBox([&](QWidget *w) {
            auto *box = static_cast<QMessageBox *>(w);
            noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            yes ? testsupport::AnswerYes(box) : testsupport::AnswerNo(box);
        });
        QTest::keyClick(form.get(), Qt::Key_F3);
        QTRY_VERIFY(question->Answered());
        QCOMPARE(question->WindowText(), u"Vil du skrive ut kopi av denne bestillingen ?"_s);
        QVERIFY(noIsDefault);
        // Yes sends the order number and PRINT; No sends nothing.
        QCOMPARE(Sent(u"PRINTORD"_s),
                 yes ? QStringList{u"PRINTORD 102"_s + Sep + u"PRINT"_s} : QStringList());
    }

    // Yes, a password, and the server's answer: the line goes on "T" only,
    // and the selection moves to the line that followed it, else to the new
    // last line.
    void cancellation_data()
    {
        // In "middle line", row 1 of three goes on T, leaving L101 and L103 with row 1 (the old
        // L103) selected. In "last line", row 2 goes and row 1, the new last line, is selected.
        QTest::addColumn<QString>("company");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("selected");
        const QString c = u"1001"_s;
        const QString pw = u"Slett"_s;
        QTest::newRow("only line") << c << 1 << 0 << pw << u"T"_s << QStringList() << -1;
        QTest::newRow("last line")
            << c << 3 << 2 << pw << u"T"_s << QStringList{u"L101"_s, u"L102"_s} << 1;
        QTest::newRow("middle line")
            << c << 3 << 1 << pw << u"T"_s << QStringList{u"L101"_s, u"L103"_s} << 1;
        QTest::newRow("first line")
            << c << 3 << 0 << pw << u"T"_s << QStringList{u"L102"_s, u"L103"_s} << 0;
        QTest::newRow("blanks sent as they are")
            << c << 2 << 1 << u"   "_s << u"T"_s << QStringList{u"L101"_s} << 0;
        QTest::newRow("case and blanks kept")
            << c << 2 << 0 << u" aB c"_s << u"T"_s << QStringList{u"L102"_s} << 0;
        const QStringList all = {u"L101"_s, u"L102"_s, u"L103"_s};
        QTest::newRow("lower-case t is a refusal") << c << 3 << 1 << pw << u"t"_s << all << 1;
        QTest::newRow("F is a refusal") << c << 3 << 2 << pw << u"F"_s << all << 2;
        // Only an exact T, or T followed by this tail, removes the line; t, TT and F leave all
        // three lines in place.
        QTest::newRow("T with more") << c << 3 << 1 << pw
                                     << u"T"
                                        "\xB9"
                                        "x"_s
                                     << QStringList{u"L101"_s, u"L103"_s} << 1;
        QTest::newRow("TT is a refusal") << c << 3 << 1 << pw << u"TT"_s << all << 1;
        // A null answer queues nothing, so DEPACAN gets an empty reply.
        QTest::newRow("no result") << c << 3 << 1 << pw << QString() << all << 1;
        QTest::newRow("discount company")
            << u"3014"_s << 3 << 1 << pw << u"T"_s << QStringList{u"L101"_s, u"L103"_s} << 1;
    }
    void cancellation()
    {
        QFETCH(QString, company);
        QFETCH(int, lines);
        QFETCH(int, row);
        QFETCH(QString, password);
        QFETCH(QString, answer);
        QFETCH(QStringList, after);
        QFETCH(int, selected);
        app::Global().CompanyId = company;
        Day(12345678, lines);
        if (!answer.isNull())
            m_cancelResults << answer;
        auto form = Open();
        // Chooses the line to cancel once the first load has filled the list.
        form->lstList->setCurrentRow(row);

        bool noIsDefault = false;
        auto question = testsupport::WhenMessageBox([&](QWidget *w) {
            auto *box = static_cast<QMessageBox *>(w);
            noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            testsupport::AnswerYes(box);
        });
        auto pw =
            testsupport::WhenWindow(u"frmCanPW"_s, [&](QWidget *w) { EnterPassword(w, password); });
        QTest::keyClick(form.get(), Qt::Key_F9);
        QTRY_VERIFY(pw->Answered());
        // Waits until the question and the password window have both closed before comparing.
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QCOMPARE(question->WindowText(), history::CancelQuestion(company));
        QVERIFY(noIsDefault);
        // The order number is 101 + row, and the password is sent exactly as typed, blanks and
        // case included.
        QCOMPARE(Sent(u"DEPACAN"_s),
                 QStringList{u"DEPACAN "_s + QString::number(101 + row) + Sep + password});
        QCOMPARE(Rows(form->lstList), after);
        QCOMPARE(SelectedRow(form->lstList), selected);
        // The line is removed locally, without a second HISTORY.
        QCOMPARE(Sent(u"HISTORY"_s).size(), 1);
    }

    // No to the question, Esc or "Avbryt" in the password window: nothing
    // is sent and the list stays as it was.
    void cancellationGivenUp_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<int>("passwordKey"); // 0: click Avbryt
        QTest::newRow("no to the question") << false << 0;
        QTest::newRow("Esc in the password window") << true << int(Qt::Key_Escape);
        QTest::newRow("Avbryt") << true << 0;
    }
    void cancellationGivenUp()
    {
        QFETCH(bool, yes);
        QFETCH(int, passwordKey);
        Day(12345678, 2);
        m_cancelResults << u"T"_s;
        auto form = Open();
        auto question =
            testsupport::WhenMessageBox(yes ? &testsupport::AnswerYes : &testsupport::AnswerNo);
        // With a No answer the password window must never appear, so a 500 ms limit is enough, and
        // Answered stays false.
        auto pw = testsupport::WhenWindow(
            u"frmCanPW"_s,
            [&](QWidget *w) {
                auto *window = static_cast<history::frmCanPW *>(w);
                QTest::keyClicks(window->txtPW, u"Slett"_s);
                if (passwordKey)
                    QTest::keyClick(window, Qt::Key(passwordKey));
                else
                    window->cmdCancel->click();
            },
            yes ? 5000 : 500);
        QTest::keyClick(form.get(), Qt::Key_F9);
        QTRY_VERIFY(question->Answered());
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QCOMPARE(pw->Answered(), yes);
        QCOMPARE(Sent(u"DEPACAN"_s), QStringList());
        QCOMPARE(form->lstList->count(), 2);
        // The list is unchanged, and the first row stays selected as after the load.
        QCOMPARE(SelectedRow(form->lstList), 0);
    }

    void passwordWindow()
    {
        history::frmCanPW pw;
        QVERIFY(pw.Password().isEmpty());
        QCOMPARE(pw.windowTitle(), u"KRVMini"_s);
        QCOMPARE(pw.Label1->text(), u"Passord"_s);
        QCOMPARE(pw.txtPW->echoMode(), QLineEdit::Password);
        QCOMPARE(
            pw.txtPW->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pw.txtPW),
            int(u'*'));
        QVERIFY(!(pw.cmdOK->focusPolicy() & Qt::TabFocus));
        QVERIFY(!(pw.cmdCancel->focusPolicy() & Qt::TabFocus));
        pw.show();
        QVERIFY(QTest::qWaitForWindowActive(&pw));

        // OK without a password: the message, and the window stays open.
        auto empty = testsupport::PressOnModal(Qt::Key_Return);
        QTest::keyClick(pw.txtPW, Qt::Key_Return);
        QTRY_VERIFY(empty->Answered());
        QCOMPARE(empty->WindowText(), u"Passord må fylles ut !"_s);
        QVERIFY(pw.isVisible());
        QCOMPARE(pw.result(), 0);

        // Ten characters and no more.
        QTest::keyClicks(pw.txtPW, u"abcdefghijkl"_s);
        QCOMPARE(pw.txtPW->text(), u"abcdefghij"_s);
        // Return with a password accepts and hides the window, and Password returns the kept text.
        QTest::keyClick(pw.txtPW, Qt::Key_Return);
        QVERIFY(!pw.isVisible());
        QCOMPARE(pw.Password(), u"abcdefghij"_s);
    }

    // F3 of the main menu after the login: the notice, then the history.
    void noticeThenHistory()
    {
        Day(12345678, 1);
        QString label1, label2, title;
        auto notice = testsupport::WhenWindow(u"frmHistWarn"_s, [&](QWidget *w) {
            auto *warn = static_cast<history::frmHistWarn *>(w);
            title = warn->windowTitle();
            label1 = warn->Label1->text();
            label2 = warn->Label2->text();
            QTest::keyClick(w, Qt::Key_Escape);
        });
        int rows = -1;
        // Waits for the history window's one HISTORY request before counting its rows.
        auto screen = testsupport::WhenWindowReady(
            u"frmHistory"_s, [&] { return m_server->Count(u"HISTORY"_s) == 1; },
            [&](QWidget *w) {
                rows = static_cast<history::frmHistory *>(w)->lstList->count();
                QTest::keyClick(w, Qt::Key_Escape);
            });
        // Both helpers are checked without waiting, so both windows have opened and closed by the
        // time OpenHistory returns.
        history::OpenHistory();
        QVERIFY(notice->Answered());
        QVERIFY(screen->Answered());
        QCOMPARE(title, u"KRVMini"_s);
        QCOMPARE(label1, u"NB !   Nye bestillinger blir ikke mottatt i \"Historikk\"."_s);
        QCOMPARE(label2, u"Gå derfor tilbake til \"Nye bestillinger\" så snart som mulig."_s);
        QCOMPARE(rows, 1);

        // Enter closes the notice too.
        history::frmHistWarn warn;
        warn.show();
        QVERIFY(QTest::qWaitForWindowActive(&warn));
        QTest::keyClick(&warn, Qt::Key_Return);
        QVERIFY(!warn.isVisible());
    }
};

KRV_TEST_MAIN(TestHistory)
#include "tst_history.moc"
