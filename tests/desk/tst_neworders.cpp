/*
 * Tests the new-orders screen desk::frmNewOrders and the polling run by desk::NewOrdersAction and
 * desk::CheckDepaStatus against a DeskServer test double. A poll asks DEPASTATUS for the next
 * waiting order, fetches it with PRINTORD, hands it to the printer and confirms it with PDPRINTED.
 * It repeats until no order is left, then reloads the list with UNDELIV. The tests pin the order
 * of these requests, the pauses between prints under a stepping clock, the tick rhythm kept in
 * desk::Desk(), and what happens when a reply is odd or printing fails. One case ends the program
 * and so runs in a child process.
 */
#include "app/global.h"
#include "desk/frmneworders.h"
#include "desk/frmshoworder.h"
#include "desk/neworders.h"
#include "link/comm.h"
#include "platform/batchrunner.h"
#include "print/print.h"
#include "print/printerport.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/print/fakeescpos.h"
#include "tests/print/fakeprinter.h"
#include "tests/support/child.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;
using desktest::DeskServer;

namespace {

// Field separator used to build the expected lines and request texts as the desk sends them.
const QString Sep = QString(shared::FieldSeparator);

// An undelivered line as the UNDELIV reply carries it, with the key formatted by
// shared::FormatNumber as the desk would format it.
QString Row(double key, const QString &text)
{
    return shared::FormatNumber(key) + Sep + text;
}

// Expected PRINTORD request text: mode is PRINT for printing and SHOW for the order view.
QString PrintOrd(double order, const QString &mode = u"PRINT"_s)
{
    return u"PRINTORD "_s + shared::FormatNumber(order) + Sep + mode;
}

// Expected confirmation request, sent after an order has been handed to the printer.
QString Printed(double order)
{
    return u"PDPRINTED "_s + shared::FormatNumber(order);
}

// The screen built as its caller builds it, with the real 10-second timer
// held still so that the test decides when a tick comes.
std::unique_ptr<desk::frmNewOrders> Screen()
{
    auto form = std::make_unique<desk::frmNewOrders>();
    // With the timer stopped, no wall-clock tick reaches the test; Tick delivers ticks on demand.
    form->Timer1->stop();
    return form;
}

void Tick(desk::frmNewOrders &form)
{
    // Through the timer's own signal, as the running screen gets it.
    QMetaObject::invokeMethod(form.Timer1, "timeout");
}

// Printing on, onto a file standing in for the port device.
bool PrintOnto(const QString &dir, const QByteArray &device)
{
    // The INI file maps LPT1 onto the given device. The result is false if the file cannot be
    // written, otherwise whatever ApplyIniFile returns.
    app::Global().PrintEnabled = true;
    QFile ini(dir + u"/KRVMini.INI"_s);
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    ini.write("LPT1=" + device + "\r\n");
    ini.close();
    return testsupport::ApplyIniFile(ini.fileName());
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    // An absent file yields an empty array, so the later comparison fails instead of reading
    // garbage.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The order's print comes as a connection closed without a byte: the
// exchange waits out its 15 seconds and the program ends. Prints what had
// been sent and whether a print file was written by then.
int PrintClosedWithoutReply(const QStringList &)
{
    QTemporaryDir dir;
    testsupport::ResetProgramState(dir.path());
    if (!PrintOnto(dir.path(), "printer.out"))
        return 3;
    DeskServer server;
    server.Attach();
    // One waiting order, 61, whose PRINTORD gets a scripted reply without bytes, so the connection
    // closes with no answer.
    server.Waiting = {61};
    server.Raw[u"PRINTORD"_s] = {testsupport::ScriptedReply{}};
    // The box that follows the 15-second wait prints what had been sent and whether PRINT.TXT
    // exists, then is answered with Enter. The limit of 30000 leaves room beyond that wait.
    auto answer = testsupport::WhenMessageBox(
        [&](QWidget *w) {
            std::printf("sent:%s\nprintfile:%d\n", qUtf8Printable(server.Texts().join(u'|')),
                        int(QFile::exists(dir.filePath(u"PRINT.TXT"_s))));
            std::fflush(stdout);
            QTest::keyClick(w, Qt::Key_Return);
        },
        30000);
    auto form = Screen();
    // Answering the box is expected to end the program inside this call. Reaching the return gives
    // 5, which the parent sees as a non-zero exit code.
    desk::CheckDepaStatus(*form, false);
    return 5; // the program should have ended
}

// Registered during static initialisation, before main runs, so the child scenario is known in
// either kind of process.
const bool g_registered = [] {
    testsupport::RegisterChild(u"print-closed"_s, PrintClosedWithoutReply);
    return true;
}();

} // namespace

class TestNewOrders : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DeskServer> m_server;

private slots:
    // Each test starts with a new directory, program state and server, and the server is attached
    // before any screen is built.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        app::AppState &g = testsupport::ResetProgramState(m_dir->path());
        g.LogEnabled = false;
        // Orders are fetched for printing but not sent to a printer.
        g.PrintEnabled = false;
        m_server = std::make_unique<DeskServer>();
        m_server->Attach();
    }
    void cleanup()
    {
        // The server goes first. After that, no poll may have left a wait cursor behind, even one
        // that ended early.
        m_server.reset();
        QVERIFY(!QApplication::overrideCursor());
    }

    void loadSetsUpTheScreen()
    {
        // Poll state left over from an earlier screen, which building a new screen must reset.
        desk::DeskState &left = desk::Desk();
        left.PollTick = 7;
        left.PollEvery = 12;
        left.PollBusy = true;
        left.DeskActivated = true;
        desk::frmNewOrders form;
        QCOMPARE(
            form.lblHead->text(),
            u"Best.nr  Adresse                             Kartref    Beløp  Dato        Tid"_s);
        QCOMPARE(form.lblHead->text().size(), 78);
        QCOMPARE(form.Timer1->interval(), 10000);
        QVERIFY(form.Timer1->isActive());
        // Construction resets the count to 1 and the interval to every 3 ticks, and clears the
        // busy and activated flags.
        QCOMPARE(desk::Desk().PollTick, 1);
        QCOMPARE(desk::Desk().PollEvery, 3);
        QVERIFY(!desk::Desk().PollBusy);
        QVERIFY(!desk::Desk().DeskActivated);
        for (QPushButton *b : {form.cmdDriveout, form.cmdDriveBack, form.cmdEmpZ, form.cmdDepaZ,
                               form.cmdPrint, form.cmdShow, form.cmdExit})
            QVERIFY2(!(b->focusPolicy() & Qt::TabFocus), qPrintable(b->objectName()));
        QVERIFY(form.lstList->focusPolicy() & Qt::TabFocus);
        // Building the screen sends nothing; the first poll comes with activation.
        QCOMPARE(m_server->Requests.size(), 0);
    }

    // Five orders waiting when the screen opens: each printed and confirmed,
    // no pause before the first, 1 s before the second and third, 5 s before
    // the fourth and fifth; then the list is loaded.
    void firstActivationPrintsEveryWaitingOrder()
    {
        const QList<double> orders = {101, 102, 103, 104, 105};
        m_server->Waiting = orders;
        m_server->Undelivered = {Row(101, u"101 Storgata 1"_s), Row(102, u"102 Kirkeveien 2"_s)};
        bool hourglass = true;
        // The wait cursor must be set while PRINTORD runs; hourglass stays true only if it was set
        // for every order.
        m_server->Override[u"PRINTORD"_s] = [&](const desktest::Seen &) {
            const QCursor *c = QApplication::overrideCursor();
            hourglass = hourglass && c && c->shape() == Qt::WaitCursor;
            return QByteArray("<2>line</2>");
        };
        // SteppingClock stamps each request with a clock reading, so the pauses between prints can
        // be measured.
        desktest::SteppingClock clock;
        auto form = Screen();
        desk::NewOrdersAction(*form, desk::ActActivate);

        QStringList expected;
        for (double o : orders)
            expected << u"DEPASTATUS 17"_s << PrintOrd(o) << Printed(o);
        expected << u"DEPASTATUS 17"_s << u"UNDELIV 17"_s;
        QCOMPARE(m_server->Texts(), expected);

        const QList<double> pauses = {0, 1, 1, 5, 5};
        for (int i = 0; i < orders.size(); ++i) {
            // Requests come in threes, so 3*i is the status check and 3*i+1 the PRINTORD of order
            // i. For example, i=3 compares requests 10 and 9 and expects a pause of 5 to 5.5 s.
            const double gap =
                m_server->Requests[3 * i + 1].Clock - m_server->Requests[3 * i].Clock;
            QVERIFY2(gap >= pauses[i] && gap < pauses[i] + 0.5,
                     qPrintable(u"pause before print %1: %2 s"_s.arg(i + 1).arg(gap)));
        }
        QVERIFY(hourglass);
        QCOMPARE(form->lstList->count(), 2);
        QCOMPARE(form->lstList->currentRow(), 0);
        QVERIFY(desk::Desk().DeskActivated);
        QVERIFY(!desk::Desk().PollBusy);

        // Later activations (back from a dialog) do not poll.
        desk::NewOrdersAction(*form, desk::ActActivate);
        QCOMPARE(m_server->Requests.size(), expected.size());
    }

    // Timer ticks keep coming while a poll waits between prints and while its
    // requests run: none of them starts a second poll or a second exchange.
    void ticksDuringAPollDoNotNest()
    {
        // Four orders keep the poll busy long enough for the 1 ms ticker to fire many times.
        m_server->Waiting = {1, 2, 3, 4};
        desktest::SteppingClock clock;
        auto form = Screen();
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(1);
        // Each ticker timeout feeds a screen tick while NewOrdersAction is still running, which
        // the tick count below shows the poll allows.
        connect(&ticker, &QTimer::timeout, form.get(), [&] {
            ++ticks;
            Tick(*form);
        });
        ticker.start();
        desk::NewOrdersAction(*form, desk::ActActivate);
        ticker.stop();
        // At least six ticks must arrive during the poll, or the test proves nothing.
        QVERIFY2(ticks >= 6, qPrintable(QString::number(ticks)));
        QStringList expected;
        for (double o : {1, 2, 3, 4})
            expected << u"DEPASTATUS 17"_s << PrintOrd(o) << Printed(o);
        expected << u"DEPASTATUS 17"_s << u"UNDELIV 17"_s;
        QCOMPARE(m_server->Texts(), expected);
        // The count may grow during the poll but never past PollEvery.
        QVERIFY(desk::Desk().PollTick <= desk::Desk().PollEvery);
    }

    void timerPollWithoutNews_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QStringList>("expected");
        const QStringList one = {u"DEPASTATUS 17"_s};
        const QStringList reload = {u"DEPASTATUS 17"_s, u"UNDELIV 17"_s};
        // The literal is split so that the hex escape does not swallow the F that follows it.
        QTest::newRow("zero") << QByteArray("<3>0\xB9"
                                            "F</3>")
                              << one;
        // An uppercase T after the number makes the poll reload the list even without an order; a
        // lowercase t does not, as a later row shows.
        QTest::newRow("zero, list changed") << QByteArray("<3>0\xB9T</3>") << reload;
        QTest::newRow("empty result") << QByteArray() << one;
        QTest::newRow("not a number") << QByteArray("<3>abc</3>") << one;
        QTest::newRow("not a number, list changed") << QByteArray("<3>abc\xB9T</3>") << reload;
        QTest::newRow("lower-case t is no change") << QByteArray("<3>0\xB9t</3>") << one;
        // 1e999 overflows a double and counts as no order.
        QTest::newRow("too large to be a number") << QByteArray("<3>1e999</3>") << one;
    }
    void timerPollWithoutNews()
    {
        QFETCH(QByteArray, status);
        QFETCH(QStringList, expected);
        // Every DEPASTATUS gets this same reply.
        m_server->Override[u"DEPASTATUS"_s] = [status](const desktest::Seen &) { return status; };
        auto form = Screen();
        // Three ticks make exactly one poll, and with no order the count starts over at 1.
        for (int i = 0; i < 3; ++i)
            Tick(*form);
        QCOMPARE(m_server->Texts(), expected);
        QCOMPARE(desk::Desk().PollTick, 1);
    }

    // Odd status answers end in a bounded number of requests; an order the
    // server reports again after its confirmation is not printed again.
    void oddStatusAnswers_data()
    {
        QTest::addColumn<QStringList>("answers"); // the last one repeats
        QTest::addColumn<QStringList>("expected");
        const QString st = u"DEPASTATUS 17"_s;
        // -5 is still printed and confirmed once, and the next answer, 0, ends the poll.
        QTest::newRow("negative order once")
            << QStringList{u"-5"_s, u"0"_s} << QStringList{st, PrintOrd(-5), Printed(-5), st};
        // Order 7, reported again after its confirmation, is not printed twice; the poll stops at
        // once.
        QTest::newRow("same order for ever")
            << QStringList{u"7"_s} << QStringList{st, PrintOrd(7), Printed(7), st};
        // 7 and 8 alternate; each is printed once, and the poll ends when 7 comes back.
        QTest::newRow("two orders in turn for ever")
            << QStringList{u"7"_s, u"8"_s, u"7"_s, u"8"_s}
            << QStringList{st, PrintOrd(7), Printed(7), st, PrintOrd(8), Printed(8), st};
        // The wire carries "+" as a blank, so 1e+300 arrives as "1e 300".
        const QString huge = shared::FormatNumber(1e300).replace(u'+', u' ');
        QTest::newRow("huge order number for ever")
            << QStringList{u"1e300"_s}
            << QStringList{st, u"PRINTORD "_s + huge + Sep + u"PRINT"_s, u"PDPRINTED "_s + huge,
                           st};
        // The leading digits make order 12, and the empty answer after it ends the poll.
        QTest::newRow("digits before letters")
            << QStringList{u"12abc"_s, u""_s} << QStringList{st, PrintOrd(12), Printed(12), st};
    }
    void oddStatusAnswers()
    {
        QFETCH(QStringList, answers);
        QFETCH(QStringList, expected);
        int n = 0;
        m_server->Override[u"DEPASTATUS"_s] = [&](const desktest::Seen &) -> QByteArray {
            // Answers are used in turn; past the end of the list, the last one repeats.
            const QString a = answers.value(n, answers.last());
            ++n;
            // Encoded in Windows-1252 and wrapped in the tag that the status reply uses.
            return "<3>" + shared::ToWin1252(a) + "</3>";
        };
        desktest::SteppingClock clock;
        auto form = Screen();
        desk::CheckDepaStatus(*form, false);
        QCOMPARE(m_server->Texts(), expected);
        // Whatever the answers, the poll ends with the busy flag cleared.
        QVERIFY(!desk::Desk().PollBusy);
    }

    // Ticks count towards a poll every 3rd tick (30 s) on the idle screen and
    // every 12th (120 s) while an action's dialog is open; an action that
    // ends with the count above 3 lets the next tick poll at once.
    void pollRhythm()
    {
        // The activation runs the first poll; its requests are then cleared, so counting starts
        // from the idle screen.
        m_server->Undelivered = {Row(5, u"5 Torget"_s)};
        auto form = Screen();
        desk::NewOrdersAction(*form, desk::ActActivate);
        m_server->Requests.clear();

        QList<int> pollsAt;
        for (int t = 1; t <= 9; ++t) {
            const int before = m_server->Count(u"DEPASTATUS"_s);
            Tick(*form);
            if (m_server->Count(u"DEPASTATUS"_s) > before)
                pollsAt << t;
        }
        // On the idle screen every third tick polls.
        QCOMPARE(pollsAt, (QList<int>{3, 6, 9}));

        // The reprint question stays open for 17 ticks.
        QList<int> pollsDuring;
        // The reprint question runs its own event loop, so ticks fed from inside it arrive while
        // the dialog is open.
        auto answer = testsupport::WhenMessageBox([&](QWidget *box) {
            for (int t = 1; t <= 17; ++t) {
                const int before = m_server->Count(u"DEPASTATUS"_s);
                Tick(*form);
                if (m_server->Count(u"DEPASTATUS"_s) > before)
                    pollsDuring << t;
            }
            testsupport::AnswerNo(box);
        });
        desk::NewOrdersAction(*form, desk::ActPrint);
        QVERIFY(answer->Answered());
        // With the interval at 12, only tick 12 of the 17 polls. The 5 ticks after it bring the
        // count from 1 to 6.
        QCOMPARE(pollsDuring, (QList<int>{12}));
        QCOMPARE(desk::Desk().PollEvery, 3);
        // After the dialog the interval is back to 3, and a count of 6 is already past it.
        QCOMPARE(desk::Desk().PollTick, 6);

        const int before = m_server->Count(u"DEPASTATUS"_s);
        Tick(*form);
        // So the very next tick polls.
        QCOMPARE(m_server->Count(u"DEPASTATUS"_s), before + 1);
    }

    // A poll that falls due while another request of the desk waits for its
    // reply is held back to the next tick, so no second exchange starts.
    void pollDueDuringAnExchangeIsHeldBack()
    {
        auto form = Screen();
        // The next tick would poll, but the slow request holds its exchange for 300 ms.
        desk::Desk().PollTick = 3;
        m_server->DelayMs[u"SLOW"_s] = 300;
        // This tick lands 100 ms in, while SLOW is still waiting for its reply.
        QTimer::singleShot(100, form.get(), [&] { Tick(*form); });
        comm::ServerCall(u"SLOW"_s, QString());
        QCOMPARE(m_server->Texts(), QStringList{u"SLOW"_s});
        // The held-back poll leaves the count at 3.
        QCOMPARE(desk::Desk().PollTick, 3);
        Tick(*form);
        // Once the exchange is over, the next tick polls and resets the count to 1.
        QCOMPARE(m_server->Texts(), (QStringList{u"SLOW"_s, u"DEPASTATUS 17"_s}));
        QCOMPARE(desk::Desk().PollTick, 1);
    }

    void reprint_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("yes") << true << QStringList{PrintOrd(202)};
        QTest::newRow("no") << false << QStringList{};
    }
    void reprint()
    {
        QFETCH(bool, yes);
        QFETCH(QStringList, expected);
        // Row 1, order 202, is selected, and the requests of the load are cleared.
        m_server->Undelivered = {Row(201, u"201 A"_s), Row(202, u"202 B"_s)};
        auto form = Screen();
        desk::LoadUndelivered(form->lstList);
        form->lstList->setCurrentRow(1);
        m_server->Requests.clear();

        int pollEveryDuring = 0;
        bool noIsDefault = false;
        auto answer = testsupport::WhenMessageBox([&](QWidget *w) {
            auto *box = static_cast<QMessageBox *>(w);
            pollEveryDuring = desk::Desk().PollEvery;
            noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            // Yes goes through AnswerYes. No is given with Enter, which also relies on No being
            // the default.
            if (yes)
                testsupport::AnswerYes(box);
            else
                QTest::keyClick(box, Qt::Key_Return);
        });
        QTest::keyClick(form->lstList, Qt::Key_F7);
        QVERIFY(answer->Answered());
        QCOMPARE(answer->WindowText(), u"Vil du skrive ut denne på nytt ?"_s);
        QVERIFY(noIsDefault);
        // The interval is 12 while the question is open and back to 3 afterwards.
        QCOMPARE(pollEveryDuring, 12);
        QCOMPARE(desk::Desk().PollEvery, 3);
        // A reprint is not confirmed to the server.
        QCOMPARE(m_server->Texts(), expected);
    }

    void withoutSelectionNothingHappens_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("F7 reprint") << int(Qt::Key_F7);
        QTest::newRow("F8 view") << int(Qt::Key_F8);
        QTest::newRow("F3 drive-out") << int(Qt::Key_F3);
    }
    void withoutSelectionNothingHappens()
    {
        QFETCH(int, key);
        m_server->Undelivered = {Row(201, u"201 A"_s)};
        auto form = Screen();
        desk::LoadUndelivered(form->lstList);
        // Loading selects row 0, so the selection is cleared to leave F7, F8 and F3 nothing to act
        // on.
        form->lstList->clearSelection();
        m_server->Requests.clear();
        // Any window not named frmSock counts as a reaction and is closed if it appears within 300
        // ms.
        testsupport::ModalAnswer any([](QWidget *w) { return w->objectName() != u"frmSock"; },
                                     [](QWidget *w) { w->close(); }, 300);
        QTest::keyClick(form->lstList, Qt::Key(key));
        // The wait outlasts the 300 ms watch.
        QTest::qWait(400);
        QVERIFY(!any.Answered());
        QCOMPARE(m_server->Texts(), QStringList{});
    }

    void otherKeysDoNothingAndEscCloses()
    {
        auto form = Screen();
        form->show();
        // Showing the screen activates it and runs the first poll, and the test waits for that
        // poll to finish before clearing the requests.
        QTRY_VERIFY(desk::Desk().DeskActivated && !desk::Desk().PollBusy);
        m_server->Requests.clear();
        // The timer is restarted so that Esc can be seen to stop it.
        form->Timer1->start();
        for (Qt::Key k : {Qt::Key_F2, Qt::Key_F9, Qt::Key_F10, Qt::Key_F11, Qt::Key_F12})
            QTest::keyClick(form->lstList, k);
        QVERIFY(form->isVisible());
        QCOMPARE(m_server->Texts(), QStringList{});
        QTest::keyClick(form->lstList, Qt::Key_Escape);
        QVERIFY(!form->isVisible());
        QVERIFY(!form->Timer1->isActive());
    }

    void showOrder_data()
    {
        QTest::addColumn<double>("driver");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mobile");
        QTest::addColumn<int>("closeKey");
        QTest::addColumn<QString>("line");
        // Name and mobile follow the label, separated by blanks.
        QTest::newRow("driver, closed with Esc")
            << 9.0 << u"Ola Nordmann"_s << u"91234567"_s << int(Qt::Key_Escape)
            << u"Sjåfør:   Ola Nordmann   91234567"_s;
        // Without a name or mobile, the line keeps only its label and blanks.
        QTest::newRow("driver without name or mobile, closed with Enter")
            << 9.0 << QString() << QString() << int(Qt::Key_Return) << u"Sjåfør:      "_s;
        // Driver 0 means no driver yet: no name or mobile is fetched, and the line is empty.
        QTest::newRow("no driver yet")
            << 0.0 << QString() << QString() << int(Qt::Key_Escape) << QString();
    }
    void showOrder()
    {
        QFETCH(double, driver);
        QFETCH(QString, name);
        QFETCH(QString, mobile);
        QFETCH(int, closeKey);
        QFETCH(QString, line);
        m_server->Undelivered = {Row(301, u"301 A"_s), Row(302, u"302 B"_s)};
        // These are the lines the server returns as the printout of order 302.
        m_server->OrderText[302] = {u"Bestilling 302"_s, u"  1 Pizza Æblegrød  129,00"_s};
        m_server->DriverOf[302] = driver;
        m_server->Drivers[9] = {name, mobile};
        auto form = Screen();
        desk::LoadUndelivered(form->lstList);
        form->lstList->setCurrentRow(1);
        m_server->Requests.clear();

        QStringList shown;
        QString driverLine = u"unset"_s;
        int pollEveryDuring = 0;
        // The view fills itself on its first activation: the last request
        // seen by the server is not yet its answer read by the desk.
        auto filled = [&] {
            return m_server->Count(u"GETDBLFLD"_s) == 1 &&
                   (driver == 0 || m_server->Count(u"GETSTRFLD"_s) == 2) &&
                   !comm::ExchangeRunning();
        };
        // The view is read only once it is filled, then closed with this row's key.
        auto view = testsupport::WhenWindowReady(u"frmShowOrder"_s, filled, [&](QWidget *w) {
            auto *v = static_cast<desk::frmShowOrder *>(w);
            for (int i = 0; i < v->lstList->count(); ++i)
                shown << v->lstList->item(i)->text();
            driverLine = v->lblDrivInfo->text();
            pollEveryDuring = desk::Desk().PollEvery;
            QTest::keyClick(v, Qt::Key(closeKey));
        });
        QTest::keyClick(form->lstList, Qt::Key_F8);
        QVERIFY(view->Answered());
        // Showing the order sets the current order number to the selected row's key.
        QCOMPARE(desk::Desk().CurOrderNum, 302.0);
        QCOMPARE(shown, m_server->OrderText[302]);
        QCOMPARE(driverLine, line);
        // The interval is 12 while the view is open.
        QCOMPARE(pollEveryDuring, 12);
        QCOMPARE(desk::Desk().PollEvery, 3);
        // The view fetches the order in SHOW mode and then its driver key. Only a non-zero key
        // brings the two driver fields.
        QStringList expected = {PrintOrd(302, u"SHOW"_s),
                                u"GETDBLFLD ORDERS"_s + Sep + u"DRIVKEY"_s + Sep + u"302"_s};
        if (driver != 0)
            expected << u"GETSTRFLD DRIV"_s + Sep + u"NAME"_s + Sep + u"9"_s
                     << u"GETSTRFLD DRIV"_s + Sep + u"MOBTEL"_s + Sep + u"9"_s;
        QCOMPARE(m_server->Texts(), expected);
    }

    void reopeningPollsAgainWithReload()
    {
        m_server->Undelivered = {Row(5, u"5 Torget"_s)};
        // Each new screen polls on its first activation, so two screens make two polls.
        for (int opening = 0; opening < 2; ++opening) {
            auto form = Screen();
            desk::NewOrdersAction(*form, desk::ActActivate);
        }
        QCOMPARE(m_server->Texts(), (QStringList{u"DEPASTATUS 17"_s, u"UNDELIV 17"_s,
                                                 u"DEPASTATUS 17"_s, u"UNDELIV 17"_s}));
    }

    // With printing on, each order goes to the port device in turn and is
    // confirmed after it has been handed on.
    void printsOntoThePort()
    {
        // Printing goes to the file printer.out in the test directory.
        QVERIFY(PrintOnto(m_dir->path(), "printer.out"));
        m_server->Waiting = {51, 52};
        m_server->OrderText[51] = {u"Ordre 51 Grønland"_s};
        m_server->OrderText[52] = {u"Ordre 52 Ærlig café"_s};
        desktest::SteppingClock clock;
        auto form = Screen();
        desk::NewOrdersAction(*form, desk::ActActivate);
        QCOMPARE(m_server->Texts(),
                 (QStringList{u"DEPASTATUS 17"_s, PrintOrd(51), Printed(51), u"DEPASTATUS 17"_s,
                              PrintOrd(52), Printed(52), u"DEPASTATUS 17"_s, u"UNDELIV 17"_s}));
        // The output file is read only after every background batch is idle.
        QVERIFY(QTest::qWaitFor([] { return platform::BatchesIdle(); }, 10000));
        QCOMPARE(ReadAll(m_dir->filePath(u"printer.out"_s)),
                 QByteArray("\x0FOrdre 51 Gr\x9Bnland\r\n"
                            "\x0FOrdre 52 \x92rlig caf\xE9\r\n"));
    }

    // An order the system printer refuses is not confirmed: the poll ends,
    // the log says why, and the next poll prints it again.
    void refusedPrintIsNotConfirmed()
    {
        app::AppState &g = app::Global();
        g.PrintEnabled = true;
        g.LogEnabled = true;
        QFile marker(m_dir->filePath(u"krvmini.wp"_s));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        testsupport::PrinterRecord record;
        bool refuse = true;
        // The fake printer records each document. Its last argument is 0 while refuse is true, and
        // the assertions treat 0 as a refusal.
        print::SetPrinterMaker([&]() -> std::unique_ptr<print::SystemPrinter> {
            return std::make_unique<testsupport::FakePrinter>(record, QStringList{u"Courier"_s},
                                                              u"Courier"_s, refuse ? 0 : -1);
        });
        // Restores the default printer maker when the test leaves, even on failure.
        const auto restore = qScopeGuard([] { print::SetPrinterMaker(nullptr); });
        m_server->Waiting = {61, 62};
        m_server->OrderText[61] = {u"Ordre 61"_s};
        m_server->OrderText[62] = {u"Ordre 62"_s};
        desktest::SteppingClock clock;
        auto form = Screen();
        desk::NewOrdersAction(*form, desk::ActActivate);
        // The refused order 61 is not confirmed: the poll stops, 62 is not fetched, and only the
        // list is reloaded.
        QCOMPARE(m_server->Texts(),
                 (QStringList{u"DEPASTATUS 17"_s, PrintOrd(61), u"UNDELIV 17"_s}));
        QFile log(m_dir->filePath(u"HVLK.LOG"_s));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString logged = shared::FromWin1252(log.readAll());
        // The log names both the order and the reason.
        QVERIFY2(logged.contains(u"61"_s) && logged.contains(u"out of paper"_s),
                 qPrintable(logged));

        refuse = false;
        m_server->Requests.clear();
        // With the printer working, the next poll hands out 61 again and then 62, each once.
        desk::CheckDepaStatus(*form, false);
        QCOMPARE(m_server->Texts(),
                 (QStringList{u"DEPASTATUS 17"_s, PrintOrd(61), Printed(61), u"DEPASTATUS 17"_s,
                              PrintOrd(62), Printed(62), u"DEPASTATUS 17"_s, u"UNDELIV 17"_s}));
        // The fake printer received each order exactly once.
        QCOMPARE(record.Documents, (QList<QStringList>{{u"Ordre 61"_s}, {u"Ordre 62"_s}}));
    }

    // A network printer that is down leaves the order unconfirmed and the red
    // line on the screen; once the printer is back the next poll prints each
    // order exactly once and the line goes.
    void networkPrinterDownThenBack_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("shown");
        QTest::newRow("refused") << int(testsupport::FakeEscPosPrinter::Refuses)
                                 << u"avviser tilkoblingen"_s;
        QTest::newRow("stalled") << int(testsupport::FakeEscPosPrinter::Stalls)
                                 << u"tar ikke imot utskriften"_s;
        QTest::newRow("paper end") << -1 << u"tom for papir"_s;
    }
    void networkPrinterDownThenBack()
    {
        QFETCH(int, fault);
        QFETCH(QString, shown);
        // Short deadlines in milliseconds keep the failure cases quick.
        print::PrinterDeadlines deadlines;
        deadlines.ConnectMs = 2000;
        deadlines.WriteMs = 1500;
        deadlines.StatusMs = 400;
        print::SetPrinterDeadlines(deadlines);
        testsupport::FakeEscPosPrinter printer;
        // A negative fault stands for paper end; other values select a FakeEscPosPrinter mode.
        if (fault < 0)
            printer.SetPaperEnd();
        else
            printer.SetBehaviour(testsupport::FakeEscPosPrinter::Mode(fault));
        QVERIFY(PrintOnto(m_dir->path(), printer.Target()));
        m_server->Waiting = {61, 62};
        m_server->OrderText[61] = {u"Ordre 61 Grønland"_s};
        m_server->OrderText[62] = {u"Ordre 62"_s};
        desktest::SteppingClock clock;
        auto form = Screen();
        // The screen is shown so that the alarm label's visibility can be checked.
        form->show();
        desk::NewOrdersAction(*form, desk::ActActivate);
        QCOMPARE(m_server->Texts(),
                 (QStringList{u"DEPASTATUS 17"_s, PrintOrd(61), u"UNDELIV 17"_s}));
        QVERIFY(form->lblPrinterAlarm->isVisible());
        QVERIFY2(form->lblPrinterAlarm->text().contains(shown),
                 qPrintable(form->lblPrinterAlarm->text()));
        // The alarm timer runs while the fault line is up.
        QVERIFY(form->tmrAlarm->isActive());

        // The printer is set back to printing, with every status well.
        printer.SetBehaviour(testsupport::FakeEscPosPrinter::Prints);
        printer.SetAllWell();
        m_server->Requests.clear();
        desk::CheckDepaStatus(*form, false);
        QCOMPARE(m_server->Texts(),
                 (QStringList{u"DEPASTATUS 17"_s, PrintOrd(61), Printed(61), u"DEPASTATUS 17"_s,
                              PrintOrd(62), Printed(62), u"DEPASTATUS 17"_s, u"UNDELIV 17"_s}));
        QCOMPARE(printer.AllPrinted(), QByteArray("\x0FOrdre 61 Gr\x9Bnland\r\n"
                                                  "\x0FOrdre 62\r\n"));
        // A successful print clears the red line and stops the alarm timer.
        QVERIFY(!form->lblPrinterAlarm->isVisible());
        QVERIFY(!form->tmrAlarm->isActive());
    }

    // An order whose print did not come is neither printed nor confirmed:
    // the poll ends there, the log says why, and the next poll that hands
    // the order out prints it once and confirms it once.
    void orderWithoutItsPrintIsNotConfirmed_data()
    {
        using testsupport::ScriptedServer;
        QTest::addColumn<QByteArray>("reply"); // the whole first reply to PRINTORD
        QTest::addColumn<QStringList>("boxes");
        // A server message in place of lines is shown in a box, and an error page gives an
        // internal-error box. An empty or blank list shows nothing.
        QTest::newRow("server message, no lines")
            << ScriptedServer::HttpReply("<1><4>Feil p\xE5 serveren. Pr\xF8v igjen om litt.</4>"
                                         "!+!+!+")
            << QStringList{u"Feil på serveren. Prøv igjen om litt."_s};
        QTest::newRow("error page")
            << ScriptedServer::HttpReply(
                   "<html><head><title>500 Internal Server Error</title></head></html>")
            << QStringList{u"Intern feil 1: Kontakt systemleverandøren !"_s};
        QTest::newRow("empty list") << ScriptedServer::HttpReply("<1>!+!+!+") << QStringList{};
        QTest::newRow("blank lines and a form feed")
            << ScriptedServer::HttpReply("<1><2>   </2><2>\f</2>!+!+!+") << QStringList{};
    }
    void orderWithoutItsPrintIsNotConfirmed()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, boxes);
        QVERIFY(PrintOnto(m_dir->path(), "printer.out"));
        app::Global().LogEnabled = true;
        m_server->Waiting = {61};
        m_server->Raw[u"PRINTORD"_s] = {testsupport::ScriptedReply{{reply}}};
        // Collects the texts of the message boxes that appear; it is armed before the poll starts.
        testsupport::BoxReporter answered(false);
        answered.Arm();
        auto form = Screen();

        desk::CheckDepaStatus(*form, false);
        // The poll stops after the failed fetch, with no confirmation and no list reload.
        QCOMPARE(m_server->Texts(), (QStringList{u"DEPASTATUS 17"_s, PrintOrd(61)}));
        QCOMPARE(answered.Texts(), boxes);
        // No print file is written for an order without lines.
        QVERIFY(!QFile::exists(m_dir->filePath(u"PRINT.TXT"_s)));
        const QString logged = shared::FromWin1252(ReadAll(m_dir->filePath(u"HVLK.LOG"_s)));
        QVERIFY2(logged.contains(u"Order 61 not printed, the server sent nothing to print"_s) &&
                     logged.contains(u"Order 61 not handed to the printer; not confirmed"_s),
                 qPrintable(logged));

        m_server->Requests.clear();
        // The next poll gets a normal reply, and prints and confirms 61 once.
        desk::CheckDepaStatus(*form, false);
        QCOMPARE(m_server->Texts(), (QStringList{u"DEPASTATUS 17"_s, PrintOrd(61), Printed(61),
                                                 u"DEPASTATUS 17"_s, u"UNDELIV 17"_s}));
        QVERIFY(QTest::qWaitFor([] { return platform::BatchesIdle(); }, 10000));
        QCOMPARE(ReadAll(m_dir->filePath(u"printer.out"_s)), QByteArray("\x0FOrdre 61\r\n"));
    }

    // The same when the connection closes without a reply: the program ends
    // after its 15 seconds with nothing printed or confirmed.
    void printConnectionClosedEndsBeforeAnyConfirmation()
    {
        // The child waits out its own 15-second exchange, and the limit of 40000 leaves room
        // beyond that.
        const testsupport::ChildResult r = testsupport::RunChild(u"print-closed"_s, {}, 40000);
        QVERIFY2(r.Finished && r.ExitCode == 0, r.Out.constData());
        // Only the status check and PRINTORD had been sent when the box came, and no print file
        // existed then.
        QVERIFY2(r.Out.contains((u"sent:DEPASTATUS 17|"_s + PrintOrd(61) + u'\n').toUtf8()),
                 r.Out.constData());
        QVERIFY2(r.Out.contains("printfile:0\n"), r.Out.constData());
    }

    void unknownActionCodeDoesNothing()
    {
        auto form = Screen();
        // Codes that are not screen actions, the extremes included, send nothing and leave the
        // count at 1.
        for (int code : {0, 1, 4, 10, 60, -1, 32767})
            desk::NewOrdersAction(*form, code);
        QCOMPARE(m_server->Requests.size(), 0);
        QCOMPARE(desk::Desk().PollTick, 1);
    }
};

KRV_TEST_MAIN(TestNewOrders)
#include "tst_neworders.moc"
