/*
 * Runs the history window against a real server process seeded with the demo data and checks order
 * cancellation from end to end. A recording relay sits between the program and the server. init
 * seeds a fresh database in a temporary directory, starts the server on it, points the relay at
 * the server's port and logs the program in through the relay. cleanup stops the relay before the
 * server. The test picks an order that is both on the history list and among the undelivered
 * orders. It tries a wrong password and then the right one, and compares the list, the selection
 * and the undelivered orders after each try.
 */
#include "app/global.h"
#include "desk/neworders.h"
#include "history/frmcanpw.h"
#include "history/frmhistory.h"
#include "link/comm.h"
#include "link/frmlogin.h"
#include "server/store/demo.h"
#include "shared/text.h"
#include "tests/desk/deskserver.h"
#include "tests/server/serverprocess.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/testmain.h"
#include "ui/itemdata.h"

#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Collects the item data of each line in list order, so a list can be compared as a sequence of
// order keys.
QList<double> Keys(const QListWidget *list)
{
    QList<double> keys;
    for (int i = 0; i < list->count(); ++i)
        keys << ui::ItemData(list->item(i));
    return keys;
}

} // namespace

// The history of the demo department on the reference server, every request
// passing through a recording relay.
class TestHistoryRealServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<testsupport::ServerProcess> m_process;
    std::unique_ptr<desktest::DeskServer> m_relay;

    // Fills a fresh, unshown list through desk::LoadUndelivered and returns its keys; a new widget
    // per call keeps results from different moments apart.
    QList<double> Undelivered()
    {
        QListWidget list;
        desk::LoadUndelivered(&list);
        return Keys(&list);
    }

    // F9 on the selected line, Yes, and the password; a message from the
    // server is acknowledged and its text kept.
    QString Cancel(history::frmHistory &form, const QString &password)
    {
        QString message;
        // All three watchers are armed before F9 is pressed, because the question, the password
        // window and the server's message all come up as modal windows during that one key press.
        auto question = testsupport::WhenMessageBox(&testsupport::AnswerYes);
        auto pw = testsupport::WhenWindow(u"frmCanPW"_s, [&](QWidget *w) {
            auto *window = static_cast<history::frmCanPW *>(w);
            QTest::keyClicks(window->txtPW, password);
            QTest::keyClick(window->txtPW, Qt::Key_Return);
        });
        // Matches any message box except the cancel question, whose text starts with "Skal denne".
        // The question is left to the Yes answerer, and only the server's reply is captured into
        // message.
        auto reply = std::make_unique<testsupport::ModalAnswer>(
            [](QWidget *w) {
                auto *box = qobject_cast<QMessageBox *>(w);
                return box && !box->text().startsWith(u"Skal denne"_s);
            },
            [&](QWidget *w) {
                message = static_cast<QMessageBox *>(w)->text();
                QTest::keyClick(w, Qt::Key_Return);
            },
            10000);
        QTest::keyClick(&form, Qt::Key_F9);
        // A missing window is only warned about here; the caller's checks on the returned message
        // and on the list decide the test.
        if (!question->Answered() || !pw->Answered())
            qWarning("question or password window missing");
        return message;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        const QString db = m_dir->filePath(u"demo.db"_s);
        // A nonzero exit from the seeding tool means there is no demo database, so the test stops
        // before starting a server.
        QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, db}), 0);
        m_process = std::make_unique<testsupport::ServerProcess>();
        QVERIFY2(m_process->Start(db), qPrintable(m_process->Error()));
        m_relay = std::make_unique<desktest::DeskServer>();
        // The relay forwards to the server's port and the program is given the relay's address
        // below, so every request passes through the relay and is counted there.
        m_relay->ForwardTo = m_process->Port();

        // The program state is reset onto the temporary directory and given the demo department's
        // credentials, with logging and printing off, before the login that init requires to
        // succeed.
        app::AppState &g = testsupport::ResetProgramState(m_dir->path());
        g.LogEnabled = false;
        g.PrintEnabled = false;
        g.CompanyId = server::DemoCompanyId;
        g.DepartmentNo = QString::number(server::DemoDepartmentNo);
        g.DepartmentPassword = server::DemoPassword;
        g.ServerHost = m_relay->Server.HostPort();
        comm::ShowLogin();
        QVERIFY(g.LoggedIn);
    }
    void cleanup()
    {
        // The relay goes first, so nothing is still being forwarded to the server process while it
        // is stopped.
        m_relay.reset();
        m_process.reset();
    }

    // A wrong password changes nothing; the demo's cancellation password
    // takes the order off the history list and off the undelivered orders.
    void cancelWithTheDepartmentsPassword()
    {
        history::frmHistory form;
        form.show();
        // QTRY_VERIFY keeps polling until the history has been activated and holds at least one
        // line.
        QTRY_VERIFY(form.HistoryActivated() && form.lstList->count() > 0);
        const QList<double> before = Undelivered();
        double order = 0;
        // Takes the first history line that is also undelivered, so the cancellation can be seen
        // on both lists.
        for (double key : Keys(form.lstList))
            if (order == 0 && before.contains(key))
                order = key;
        QVERIFY(order > 0);
        ui::SelectByItemData(form.lstList, order);
        const int row = form.lstList->currentRow();
        const int rows = form.lstList->count();

        // The lower-cased cancellation password must be refused: a message comes back, and the
        // line count, the selected order and the undelivered orders stay as they were.
        const QString refusal = Cancel(form, server::DemoCancelPassword.toLower());
        QVERIFY(!refusal.isEmpty());
        QCOMPARE(form.lstList->count(), rows);
        QCOMPARE(desk::SelectedOrder(form.lstList), order);
        QCOMPARE(Undelivered(), before);

        // The exact password gives no message. The line goes, and the selection stays on the same
        // row, or on the new last row when the last line went: 5 lines with row 4 selected leave
        // row 3.
        QCOMPARE(Cancel(form, server::DemoCancelPassword), QString());
        QCOMPARE(form.lstList->count(), rows - 1);
        QVERIFY(!Keys(form.lstList).contains(order));
        QCOMPARE(form.lstList->currentRow(), std::min(row, rows - 2));
        QList<double> expected = before;
        expected.removeOne(order);
        QCOMPARE(Undelivered(), expected);
        // The history was requested once, so the line was taken off without fetching the history
        // again.
        QCOMPARE(m_relay->Count(u"HISTORY"_s), 1);
    }
};

KRV_TEST_MAIN(TestHistoryRealServer)
#include "tst_history_realserver.moc"
