// The exchange against an in-process scripted server: request bytes, reply
// pieces, error pages, the waits and the failure window, the typed calls and
// the login.
#include "app/global.h"
#include "link/comm.h"
#include "link/exchange.h"
#include "link/filllist.h"
#include "link/frmlogin.h"
#include "link/frmnoconnect.h"
#include "link/frmsock.h"
#include "shared/text.h"
#include "tests/support/child.h"
#include "tests/support/modal.h"
#include "tests/support/programstate.h"
#include "tests/support/scriptedserver.h"
#include "tests/support/testmain.h"
#include "ui/itemdata.h"
#include "ui/msgbox.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace Qt::StringLiterals;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;

namespace {

// Converts to Windows-1252 through shared::ToWin1252. The tests build replies and expected request
// bytes in this form.
QByteArray W(const QString &text)
{
    return shared::ToWin1252(text);
}

// The department the tests send as; a fresh login state for each test.
void SetUpDepartment(const QString &appPath, const QString &host)
{
    // Resets the whole program state onto the given path before setting the department, so nothing
    // from an earlier test carries over. Logging is switched on so the trace checks can read the
    // log file.
    app::AppState &g = testsupport::ResetProgramState(appPath);
    g.CompanyId = u"KRV1"_s;
    g.DepartmentNo = u"7"_s;
    g.DepartmentPassword = u"hemmelig"_s;
    g.ServerHost = host;
    g.LogEnabled = true;
}

// Builds the complete request: the envelope as the p value of a GET, then the host header and the
// connection header, to be compared byte for byte, spacing included.
QByteArray ExpectedRequest(const QString &envelope, const QString &host)
{
    return "GET /krv201.php?p=" + W(envelope) + " HTTP/1.1\r\nHost: " + W(host) +
           "\r\nConnection:   Keep -Alive\r\n\r\n";
}

// Returns the first visible top-level widget with that object name, cast to T. It gives null when
// none is visible or when the cast fails.
template <typename T> T *FindTopLevel(const QString &name)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == name && w->isVisible())
            return qobject_cast<T *>(w);
    }
    return nullptr;
}

// Watches for failure windows as they come and records what each showed.
struct FailureWatch
{
    // Times are milliseconds on Clock; ClosedMs stays -1 until a later poll finds the window gone.
    struct Seen
    {
        bool ButtonVisible = false;
        int IntervalMs = 0;
        qint64 OpenedMs = 0;
        qint64 ClosedMs = -1;
    };
    QList<Seen> Windows;
    // A QPointer turns null by itself once the watched window is destroyed, which is how Check
    // notices the close.
    QPointer<QWidget> Current;
    QElapsedTimer Clock;
    QTimer Poll;
    // Called once for each new window with its index in Windows, from inside the poll, so the
    // handler can act on the window while it is up.
    std::function<void(int index, QWidget *window)> OnWindow;

    // Polls every 10 ms from construction, so the watch must be created before the call that opens
    // failure windows. The polls run only while an event loop runs.
    FailureWatch()
    {
        Clock.start();
        Poll.setInterval(10);
        QObject::connect(&Poll, &QTimer::timeout, [this] { Check(); });
        Poll.start();
    }
    // While the current window is alive nothing happens. The first poll after it is gone stamps
    // its ClosedMs, then records any visible failure window with its button visibility and timer
    // interval and hands it to OnWindow.
    void Check()
    {
        if (Current)
            return;
        // A negative ClosedMs marks the last window as not yet stamped, so each window is stamped
        // once.
        if (!Windows.isEmpty() && Windows.last().ClosedMs < 0)
            Windows.last().ClosedMs = Clock.elapsed();
        auto *w = FindTopLevel<comm::frmNoConnect>(u"frmNoConnect"_s);
        if (!w)
            return;
        Current = w;
        Seen s;
        s.OpenedMs = Clock.elapsed();
        s.ButtonVisible = w->findChild<QPushButton *>(u"cmdEnd"_s)->isVisible();
        s.IntervalMs = w->findChild<QTimer *>(u"Timer1"_s)->interval();
        Windows.append(s);
        if (OnWindow)
            OnWindow(int(Windows.size()) - 1, w);
    }
};

// Exchange timers that fire only when the test says so, so the 2 and 15
// second rules are checked without waiting for them.
class ManualTimers
{
public:
    // Records only the requested interval and a running flag; nothing fires until
    // ManualTimers::Fire is called with that interval.
    class Timer : public comm::ExchangeTimer
    {
    public:
        void Start(int ms) override
        {
            IntervalMs = ms;
            Running = true;
        }
        void Stop() override { Running = false; }
        int IntervalMs = 0;
        bool Running = false;
    };

    // Makes every exchange timer created while this object lives a manual one, kept by pointer for
    // IsRunning and Fire. The destructor installs an empty factory. Copies are deleted because the
    // factory captures this and each copy's destructor would clear it.
    ManualTimers()
    {
        comm::SetTimerFactory([this] {
            auto timer = std::make_unique<Timer>();
            // The timer itself goes to the caller; the QPointer kept here reads as null once that
            // owner destroys it, and is then skipped.
            m_timers.append(timer.get());
            return timer;
        });
    }
    ~ManualTimers() { comm::SetTimerFactory({}); }
    ManualTimers(const ManualTimers &) = delete;
    ManualTimers &operator=(const ManualTimers &) = delete;

    // Intervals tell the timers apart, so a check for 2000 ignores a running 15000 timer.
    bool IsRunning(int ms) const
    {
        return std::any_of(m_timers.cbegin(), m_timers.cend(), [ms](const QPointer<Timer> &t) {
            return t && t->Running && t->IntervalMs == ms;
        });
    }
    // Fires the running timers that were started with `ms`.
    void Fire(int ms)
    {
        // Iterates over a copy, because a slot reacting to Fired may create a new exchange timer
        // and append to m_timers during the loop.
        const QList<QPointer<Timer>> timers = m_timers;
        for (const QPointer<Timer> &t : timers) {
            if (t && t->Running && t->IntervalMs == ms) {
                // Running is cleared before the emit, so a restart from inside the slot is not
                // undone afterwards.
                t->Running = false;
                emit t->Fired();
            }
        }
    }

private:
    QList<QPointer<Timer>> m_timers;
};

// Child scenarios: paths that end the program.

int OrderToEnd(const QStringList &)
{
    QTemporaryDir dir;
    ScriptedServer server;
    SetUpDepartment(dir.path() + u'/', server.HostPort());
    server.Enqueue(
        ScriptedServer::Tagged(W(u"<2>a</2><4>Ny versjon må installeres</4><6>1</6>"_s)));
    comm::Exchange *running = nullptr;
    // Runs the exchange through a frmSock window and keeps the exchange's address, so the message
    // answerer can read how many lines were decoded.
    comm::InstallExchangeRunner([&running](comm::Exchange &exchange) {
        running = &exchange;
        comm::frmSock window(exchange);
        window.exec();
    });
    auto answer = testsupport::AnswerModal([&running](QWidget *w) {
        // Proof that the message came before the end, and that the lines
        // were decoded first.
        auto *box = qobject_cast<QMessageBox *>(w);
        // lines:-1 is printed when no exchange or no decoded reply exists yet at the moment the
        // message appears.
        std::printf("message:%s lines:%d\n", box ? qUtf8Printable(box->text()) : "-",
                    running && running->End().Reply ? int(running->End().Reply->Lines.size()) : -1);
        std::fflush(stdout);
        QTest::keyClick(w, Qt::Key_Return);
    });
    comm::ServerCall(u"DEPASTATUS"_s, u"1"_s);
    return 5; // the order was not obeyed
}

// args: "never" (the server keeps the connection open and says nothing) or
// "close" (it sends part of a reply and closes without the end marker).
int GiveUpAfter15(const QStringList &args)
{
    QTemporaryDir dir;
    ScriptedServer server;
    SetUpDepartment(dir.path() + u'/', server.HostPort());
    ManualTimers timers;
    ScriptedReply reply;
    // "close" sends a reply head and a partial body with no end marker, then closes; any other
    // argument sends nothing and keeps the connection open.
    if (args.value(0) == u"close")
        reply.Pieces = {ScriptedServer::HttpReply("<1><2>a</2>")};
    else
        reply.Close = false;
    server.Enqueue(reply);
    bool fired = false;
    auto answer = testsupport::AnswerModal(
        [&fired](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            std::printf("fired:%d\nmessage:%s\n", int(fired),
                        box ? qUtf8Printable(box->text().replace(u"\r\n"_s, u"|"_s)) : "-");
            std::fflush(stdout);
            QTest::keyClick(w, Qt::Key_Return);
        },
        30000);
    // Once the request is out and whatever the server sends has come, the
    // exchange must still be waiting; only the 15 seconds end it.
    QTimer::singleShot(0, [&] {
        // Scheduled with zero delay, this runs inside the event loop of the ServerCall below. It
        // waits up to 5 s for the request and 200 ms more for any reply bytes, then reports
        // whether the 15 s timer is still running.
        const bool out = QTest::qWaitFor([&] { return server.Requests().size() == 1; }, 5000);
        QTest::qWait(200);
        std::printf("waiting:%d\n", int(out && timers.IsRunning(15000)));
        std::fflush(stdout);
        // fired is set before Fire, so a failure message shown as a result prints fired:1.
        fired = true;
        timers.Fire(15000);
    });
    comm::ServerCall(u"DEPASTATUS"_s, u"1"_s);
    return 5;
}

// The server refuses every connection, so failure windows follow one another. Each is printed with
// its button and interval, and the third is ended through its cmdEnd button; reaching the return
// gives exit code 5, which the parent's check rejects.
int CancelFromThird(const QStringList &)
{
    QTemporaryDir dir;
    ScriptedServer server;
    SetUpDepartment(dir.path() + u'/', server.HostPort());
    server.Refuse();
    FailureWatch watch;
    watch.OnWindow = [&watch](int index, QWidget *w) {
        const FailureWatch::Seen &s = watch.Windows.at(index);
        std::printf("window:%d button:%d interval:%d\n", index + 1, int(s.ButtonVisible),
                    s.IntervalMs);
        std::fflush(stdout);
        // Only the third window is clicked. Waiting for it to be exposed first makes the click
        // land, and a window that never shows is left alone.
        if (index == 2) {
            if (!QTest::qWaitForWindowExposed(w))
                return;
            QTest::mouseClick(w->findChild<QPushButton *>(u"cmdEnd"_s), Qt::LeftButton);
        }
    };
    comm::ServerCall(u"DEPASTATUS"_s, u"1"_s);
    return 5;
}

// Registered during static initialisation, before main runs, so a process started with --child and
// one of these names can find its scenario.
const bool g_registered = [] {
    testsupport::RegisterChild(u"order-end"_s, OrderToEnd);
    testsupport::RegisterChild(u"give-up"_s, GiveUpAfter15);
    testsupport::RegisterChild(u"cancel-third"_s, CancelFromThird);
    return true;
}();

} // namespace

// Each test gets a fresh scripted server and program state; the temporary directory lasts for the
// whole test object and is shared by all tests.
class TestExchange : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<ScriptedServer> m_server;

    // The trailing slash is included because the file names are appended directly.
    QString AppPath() const { return m_dir.path() + u'/'; }
    QByteArray Log() const
    {
        QFile f(AppPath() + u"HVLK.LOG");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void init()
    {
        // Because the directory is shared, the log and the session file are removed before each
        // test, so each test sees only its own.
        QFile::remove(AppPath() + u"HVLK.LOG");
        QFile::remove(AppPath() + u"KRVMini.001");
        m_server = std::make_unique<ScriptedServer>();
        SetUpDepartment(AppPath(), m_server->HostPort());
    }
    void cleanup() { m_server.reset(); }

    void loginRequestBytes()
    {
        m_server->Enqueue(ScriptedServer::Tagged(W(u"<2>T¹Pizza AS¹4711¹Sentrum¹tag9</2>"_s)));
        QVERIFY(comm::Login());
        QCOMPARE(m_server->Requests().size(), 1);
        const QString host = m_server->HostPort();
        // A first login sends an empty <q> and a zero <r>, since no earlier login has stored a tag
        // or key.
        QCOMPARE(m_server->Requests().at(0),
                 ExpectedRequest(u"<a><c>1</c><k>KRV1</k><l>7</l><m>hemmelig</m><o>D</o>"
                                 u"<p>233</p><q></q><r>0</r></a>"_s,
                                 host));
    }

    void callRequestBytes()
    {
        app::Global().DepartmentPassword = u"a'b c"_s; // not escaped, blank encoded
        // The stored tag and key go out as <q> and <r>.
        comm::State().LoginTag = u"tag9"_s;
        comm::State().LoginKey = 4711;
        m_server->Enqueue(ScriptedServer::Tagged("<3>T</3>"));
        // The expected bytes show the call name in <d>, both parameters encoded in <e> and the
        // password in <m>.
        comm::ServerCall(u"XDISC"_s, comm::Params({u"O'Hara\\Bø"_s, u"50% & æøåÆØÅ"_s}));
        QCOMPARE(m_server->Requests().size(), 1);
        const QByteArray expected =
            "GET /krv201.php?p=<a><c>5</c><d>XDISC</d><e>O\xB4Hara/B\xF8\xB9"
            "50\xB6+\xB8+\xE6\xF8\xE5\xC6\xD8\xC5</e><k>KRV1</k><l>7</l><m>a'b+c</m>"
            "<o>D</o><p>233</p><q>tag9</q><r>4711</r></a> HTTP/1.1\r\nHost: " +
            W(m_server->HostPort()) + "\r\nConnection:   Keep -Alive\r\n\r\n";
        QCOMPARE(m_server->Requests().at(0), expected);
    }

    void replyInPieces_data()
    {
        QTest::addColumn<QList<qsizetype>>("cuts");
        const QByteArray whole = ScriptedServer::HttpReply("<1><2>a</2><2>b</2><3>9</3>!+!+!+");
        // The offsets are taken on the same whole reply that replyInPieces rebuilds, so they fall
        // where the row names say.
        const qsizetype marker = whole.indexOf("!+!+!+");
        QTest::newRow("one piece") << QList<qsizetype>{};
        QTest::newRow("headers apart") << QList<qsizetype>{whole.indexOf("<1>")};
        QTest::newRow("inside a tag") << QList<qsizetype>{whole.indexOf("</2>") + 2};
        QTest::newRow("marker split") << QList<qsizetype>{marker + 3};
        QTest::newRow("marker alone") << QList<qsizetype>{marker};
        QTest::newRow("byte by byte at the marker")
            << QList<qsizetype>{marker + 1, marker + 2, marker + 3, marker + 4, marker + 5};
    }
    void replyInPieces()
    {
        QFETCH(QList<qsizetype>, cuts);
        const QByteArray whole = ScriptedServer::HttpReply("<1><2>a</2><2>b</2><3>9</3>!+!+!+");
        m_server->Enqueue(ScriptedServer::Split(whole, cuts, 30));
        // The decoded lines and result must not depend on where the reply was split.
        const std::optional<shared::DecodedReply> reply = comm::Call(4, u"PRINTORD"_s, u"5"_s);
        QVERIFY(reply);
        QCOMPARE(reply->Lines, (QStringList{u"a"_s, u"b"_s}));
        QCOMPARE(reply->Result, u"9"_s);
        // Each piece traced as it came, after the start and the connection.
        const QByteArray log = Log();
        QVERIFY(log.contains(
            QByteArray(QByteArray(":IntCom start ") + W(m_server->HostPort()) + "\r\n")));
        QVERIFY(log.contains(":After connect \r\n"));
        // One IN trace per piece: n cuts give n + 1 pieces.
        QCOMPARE(log.count(":IN: "), cuts.size() + 1);
        QVERIFY(log.indexOf("IntCom start") < log.indexOf("After connect"));
    }

    void errorPage_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<qsizetype>("cut");
        const QByteArray page = "HTTP/1.1 500 Internal\r\n\r\n<HTML><HEAD><TITLE>Script "
                                "Error</Title></HEAD><BODY><1><3>x</3>";
        QTest::newRow("whole") << page << qsizetype(0);
        // Cut two bytes before the closing title tag, so the error mark spans both pieces.
        QTest::newRow("split in the mark") << page << page.indexOf("</Title>") - 2;
    }
    void errorPage()
    {
        QFETCH(QByteArray, page);
        QFETCH(qsizetype, cut);
        // A cut of 0 means the page is sent as a single piece.
        ScriptedReply reply =
            cut > 0 ? ScriptedServer::Split(page, {cut}, 30) : ScriptedServer::Split(page, {});
        // The server keeps the connection open: the mark alone must end it.
        reply.Close = false;
        m_server->Enqueue(reply);
        // Armed before the call, because the error box comes up during it.
        auto answer = testsupport::PressOnModal(Qt::Key_Return);
        const std::optional<shared::DecodedReply> got = comm::Call(5, u"DEPAZ"_s, u"1"_s);
        QVERIFY(answer->Answered());
        QCOMPARE(answer->WindowText(), u"Intern feil 1: Kontakt systemleverandøren !"_s);
        QVERIFY(got);
        // Without the end marker the page's <3>x</3> is not taken, so Result stays empty, unlike
        // in errorPageWithEndMarker.
        QCOMPARE(got->Result, QString());
    }

    // An error page that also holds the end marker is decoded first, with
    // its message shown, and then reported.
    void errorPageWithEndMarker()
    {
        ScriptedReply reply = ScriptedServer::Split(
            "HTTP/1.1 500 Internal\r\n\r\n<HTML><HEAD><TITLE>Script Error</Title></HEAD>"
            "<BODY><1><3>x</3><4>Melding</4>!+!+!+",
            {});
        reply.Close = false;
        m_server->Enqueue(reply);
        QStringList texts;
        std::unique_ptr<testsupport::ModalAnswer> second;
        // The second answerer is installed from inside the first, so it is ready for the error
        // report that follows the server's own message. The order of texts shows the message came
        // first.
        auto first = testsupport::AnswerModal([&](QWidget *w) {
            texts << qobject_cast<QMessageBox *>(w)->text();
            second = testsupport::AnswerModal([&](QWidget *w2) {
                texts << qobject_cast<QMessageBox *>(w2)->text();
                QTest::keyClick(w2, Qt::Key_Return);
            });
            QTest::keyClick(w, Qt::Key_Return);
        });
        const comm::CallResult r = comm::ServerCall(u"DEPAZ"_s, u"1"_s);
        QCOMPARE(texts,
                 (QStringList{u"Melding"_s, u"Intern feil 1: Kontakt systemleverandøren !"_s}));
        // The result is still taken from the page, since the marker completed it.
        QCOMPARE(r.Result1, u"x"_s);
    }

    void serverMessage()
    {
        // A <4> element is shown to the user as a message, alongside the <3> result.
        m_server->Enqueue(ScriptedServer::Tagged(W(u"<4>Husk oppgjør</4><3>1</3>"_s)));
        auto answer = testsupport::PressOnModal(Qt::Key_Return);
        QCOMPARE(comm::ServerCall(u"DEPAZ"_s, u"1"_s).Result1, u"1"_s);
        QVERIFY(answer->Answered());
        QCOMPARE(answer->WindowText(), u"Husk oppgjør"_s);
    }

    void updateOrderCallsHook()
    {
        app::Global().UpdateHost = u"upd.example"_s;
        QString source;
        // Installs the usual info box and program end, plus a recorder as the third action. A
        // <6>2</6> reply then hands over the update host without running any real update.
        comm::InstallReplyActions(
            {&ui::ShowInfo, &app::EndProgram, [&source](const QString &host) { source = host; }});
        m_server->Enqueue(ScriptedServer::Tagged("<6>2</6>"));
        comm::ServerCall(u"DEPAZ"_s, u"1"_s);
        testsupport::ResetProgramState(AppPath());
        QCOMPARE(source, u"upd.example"_s);
    }

    void orderToEndProgram()
    {
        // An exit code of 0 instead of the scenario's 5 shows the program was ended by the order.
        const auto r = testsupport::RunChild(u"order-end"_s);
        QVERIFY(r.Finished);
        QCOMPARE(r.ExitCode, 0);
        QVERIFY2(r.Out.contains(QByteArray("message:" + u"Ny versjon må installeres"_s.toUtf8())),
                 r.Out.constData());
        QVERIFY2(r.Out.contains("lines:1"), r.Out.constData());
    }

    void waitShownAfterTwoSeconds_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("reply within 2 seconds") << false;
        QTest::newRow("reply after 2 seconds") << true;
    }
    void waitShownAfterTwoSeconds()
    {
        QFETCH(bool, shown);
        ManualTimers timers;
        ScriptedReply reply = ScriptedServer::Tagged("<3>1</3>");
        // The reply is held back 400 ms, but only firing the manual 2000 ms timer decides whether
        // the wait window is shown, so real time plays no part.
        reply.DelayMs = 400;
        m_server->Enqueue(reply);
        // Where the window stood while the exchange ran, sampled; when the
        // row says so, the 2 seconds pass once the request is out.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        bool seen = false, inViewEarly = false, inViewLate = false, waited = false, fired = false;
        QString label;
        QTimer spy;
        spy.setInterval(20);
        QObject::connect(&spy, &QTimer::timeout, [&] {
            auto *w = FindTopLevel<comm::frmSock>(u"frmSock"_s);
            if (!w)
                return;
            seen = true;
            // In view means both Shown() and lying fully inside the primary screen. Before the 2 s
            // fire, the window may exist but must not be in view.
            const bool inView = w->Shown() && screen.contains(w->frameGeometry());
            (fired ? inViewLate : inViewEarly) |= inView;
            label = w->findChild<QLabel *>(u"Label1"_s)->text();
            waited |= timers.IsRunning(2000);
            if (shown && !fired && timers.IsRunning(2000)) {
                fired = true;
                timers.Fire(2000);
            }
        });
        spy.start();
        QCOMPARE(comm::ServerCall(u"DEPAZ"_s, u"1"_s).Result1, u"1"_s);
        QVERIFY(seen);
        QVERIFY(waited);
        // Never in view before the 2 s fire, and in view afterwards only in the row that fires it.
        QVERIFY(!inViewEarly);
        QCOMPARE(inViewLate, shown);
        QCOMPARE(label, u"VENT !"_s);
    }

    void giveUpAfter15Seconds()
    {
        // Both ways a reply can fail to come.
        const QStringList kinds{u"never"_s, u"close"_s};
        // Both children are started before either is waited for, so they run side by side; each
        // gets up to 40 s.
        std::vector<std::unique_ptr<QProcess>> children;
        for (const QString &kind : kinds) {
            children.push_back(std::make_unique<QProcess>());
            children.back()->start(QCoreApplication::applicationFilePath(),
                                   {u"--child"_s, u"give-up"_s, kind});
        }
        for (qsizetype i = 0; i < kinds.size(); ++i) {
            QProcess &p = *children[size_t(i)];
            QVERIFY(p.waitForFinished(40000));
            const QByteArray out = p.readAllStandardOutput();
            QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                     qPrintable(kinds.at(i)));
            QVERIFY2(out.contains(QByteArray("message:" +
                                             u"Programmet får ikke kontakt med serveren.|"
                                             u"Kontroler din internet forbindelse."_s.toUtf8())),
                     out.constData());
            // waiting:1 printed before fired:1 shows the exchange was still waiting on the 15 s
            // timer when it was fired, and that the message came after it.
            QVERIFY2(out.contains("waiting:1\nfired:1\n"), out.constData());
        }
    }

    void badRepliesEndTheExchange_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QStringList>("lines");
        // GetList's result starts with an empty entry, so {QString()} means no line was decoded.
        // Each row must end the exchange without the give-up, since the connection stays open.
        QTest::newRow("end marker first")
            << QList<QByteArray>{"!+!+!+", "<1><2>late</2>"} << QStringList{QString()};
        QTest::newRow("nothing but the marker")
            << QList<QByteArray>{"!+!+!+"} << QStringList{QString()};
        QTest::newRow("no <1>") << QList<QByteArray>{ScriptedServer::HttpReply("<2>a</2>!+!+!+")}
                                << QStringList{QString()};
        // The explicit length 20 keeps the bytes after the embedded NUL; the expected line keeps
        // the NUL and the 0x81 byte as characters.
        QTest::newRow("NUL and undefined bytes")
            << QList<QByteArray>{ScriptedServer::HttpReply(
                   QByteArray("<1><2>a\0\x81\xF8</2>!+!+!+", 20))}
            << QStringList{QString(), QString(u"a\0\u0081ø"_s)};
    }
    void badRepliesEndTheExchange()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QStringList, lines);
        ScriptedReply reply;
        reply.Pieces = pieces;
        reply.DelayMs = 20;
        reply.Close = false;
        m_server->Enqueue(reply);
        QCOMPARE(comm::GetList(u"PRINTORD"_s, u"1"_s), lines);
    }

    // A reply up to the cap is decoded whole; a larger one ends the exchange
    // as an error page does instead of being held until the give-up.
    void replySizeCap_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<bool>("decoded");
        // MaxReplyBytes itself is already over the cap: the body grows to at least that size
        // before the marker is added.
        QTest::newRow("15 MB") << qsizetype(15 * 1024 * 1024) << true;
        QTest::newRow("over the cap") << comm::Exchange::MaxReplyBytes << false;
        QTest::newRow("50 MB") << qsizetype(50 * 1024 * 1024) << false;
    }
    void replySizeCap()
    {
        QFETCH(qsizetype, size);
        QFETCH(bool, decoded);
        // Logging is off so these large bodies are not traced.
        app::Global().LogEnabled = false;
        const QByteArray line = "<2>" + QByteArray(95, 'z') + "</2>";
        QByteArray body = "<1>";
        body.reserve(size + 64);
        // Whole lines are added until the body reaches size, so it can exceed size by up to one
        // line.
        while (body.size() < size)
            body += line;
        // Each line is 102 bytes after the 3-byte <1>: a target of 200 stops at 207 bytes, giving
        // (207 - 3) / 102 = 2 lines.
        const qsizetype count = (body.size() - 3) / line.size();
        body += "!+!+!+";
        ScriptedReply reply;
        reply.Pieces = {ScriptedServer::HttpReply(body)};
        reply.Close = false;
        m_server->Enqueue(reply);
        // The body is cleared once the reply is queued, so it does not stay in memory through the
        // call.
        body.clear();
        std::unique_ptr<testsupport::ModalAnswer> answer;
        if (!decoded)
            answer = testsupport::PressOnModal(Qt::Key_Return);
        const QStringList lines = comm::GetList(u"PRINTORD"_s, u"1"_s);
        if (decoded) {
            // count + 1 allows for the leading empty entry.
            QCOMPARE(lines.size(), count + 1);
            QCOMPARE(lines.last(), QString(95, u'z'));
        } else {
            QVERIFY(answer->Answered());
            QCOMPARE(answer->WindowText(), u"Intern feil 1: Kontakt systemleverandøren !"_s);
            QCOMPARE(lines, QStringList{QString()});
        }
    }

    // A large piece goes into the log by its head and its length only.
    void largePieceLoggedByItsHead()
    {
        app::Global().LogEnabled = true;
        // The <3> result is about 2 MB; the log must come out at under half the body's size and
        // carry the " bytes)" note.
        const QByteArray body = "<1><3>" + QByteArray(2 * 1024 * 1024, 'z') + "</3>!+!+!+";
        ScriptedReply reply;
        reply.Pieces = {ScriptedServer::HttpReply(body)};
        m_server->Enqueue(reply);
        QCOMPARE(comm::ServerCall(u"DEPAZ"_s, u"1"_s).Result1.size(), 2 * 1024 * 1024);
        QFile log(AppPath() + u"HVLK.LOG");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY2(text.size() < body.size() / 2, QByteArray::number(text.size()).constData());
        QVERIFY(text.contains(" bytes)"));
    }

    void failureWindowThenRetry()
    {
        // Connections are refused until Resume, which the watch calls when the second failure
        // window appears. So two failures come before the one request that succeeds.
        m_server->Refuse();
        m_server->Enqueue(ScriptedServer::Tagged("<3>ok</3>"));
        FailureWatch watch;
        QStringList texts;
        QList<qreal> sizes;
        watch.OnWindow = [&](int index, QWidget *w) {
            if (index == 0) {
                texts << w->windowTitle();
                // Each of the four widgets must be bold; sizes are collected in the same order as
                // the texts.
                for (const char *name : {"Label1", "Label2", "Label3", "cmdEnd"}) {
                    auto *label = w->findChild<QWidget *>(QLatin1StringView(name));
                    if (auto *l = qobject_cast<QLabel *>(label))
                        texts << l->text();
                    else if (auto *b = qobject_cast<QPushButton *>(label))
                        texts << b->text();
                    sizes << (label ? label->font().pointSizeF() : 0.0);
                    QVERIFY(label && label->font().bold());
                }
            }
            if (index == 1)
                m_server->Resume();
        };
        QCOMPARE(comm::ServerCall(u"DEPAZ"_s, u"1"_s).Result1, u"ok"_s);
        QCOMPARE(texts, (QStringList{u"FEIL"_s, u"Problem med tilkobling"_s,
                                     u"Programmet vil automatisk forsøke på nytt"_s,
                                     u"Dersom denne meldingen kommer flere ganger må du "
                                     u"kontrollere din internet forbindelse"_s,
                                     u"Avbryt"_s}));
        QCOMPARE(sizes, (QList<qreal>{24, 13.5, 9.75, 13.5}));
        // A last Check stamps the close of the second window, which may have closed after the
        // final poll.
        watch.Check();
        QCOMPARE(watch.Windows.size(), 2);
        QCOMPARE(comm::State().ConnectFailures, 2);
        for (const FailureWatch::Seen &s : std::as_const(watch.Windows)) {
            QVERIFY(!s.ButtonVisible);
            // The first two failure windows show no cancel button, run a 2000 ms timer and stay
            // open at least 1950 ms.
            QCOMPARE(s.IntervalMs, 2000);
            QVERIFY2(s.ClosedMs - s.OpenedMs >= 1950,
                     qPrintable(QString::number(s.OpenedMs) + u' ' + QString::number(s.ClosedMs)));
        }
        QCOMPARE(m_server->Requests().size(), 1);
    }

    void cancelFromThirdFailure()
    {
        // Window three shows the cancel button and a 4000 ms interval, and pressing it ends the
        // program, so this runs as a child.
        const auto r = testsupport::RunChild(u"cancel-third"_s);
        QVERIFY(r.Finished);
        QCOMPARE(r.ExitCode, 0);
        QVERIFY2(r.Out.contains("window:1 button:0 interval:2000\n"
                                "window:2 button:0 interval:2000\n"
                                "window:3 button:1 interval:4000\n"),
                 r.Out.constData());
    }

    void oneExchangeAtATime()
    {
        ScriptedReply slow = ScriptedServer::Tagged("<3>outer</3>");
        slow.DelayMs = 300;
        m_server->Enqueue(slow);
        m_server->Enqueue(ScriptedServer::Tagged("<3>inner</3>"));
        bool innerDone = false;
        comm::CallResult inner{u"x"_s, u"y"_s};
        bool wasRunning = false;
        // A timer tick inside the wait, as the new-orders poll would be.
        QTimer::singleShot(100, [&] {
            // The tick comes 100 ms into the outer call's 300 ms delay. inner starts as x and y,
            // so an empty Result1 proves the nested call returned without its own reply.
            wasRunning = comm::ExchangeRunning();
            inner = comm::ServerCall(u"DEPASTATUS"_s, u"1"_s);
            innerDone = true;
        });
        const comm::CallResult outer = comm::ServerCall(u"DEPAZ"_s, u"1"_s);
        QVERIFY(innerDone);
        QVERIFY(wasRunning);
        QCOMPARE(inner.Result1, QString());
        QCOMPARE(outer.Result1, u"outer"_s);
        // One connection: the nested call never reached the server, and the queued "inner" reply
        // is not used.
        QCOMPARE(m_server->Connections(), 1);
        QVERIFY(!comm::ExchangeRunning());
    }

    void typedCalls()
    {
        m_server->Enqueue(ScriptedServer::Tagged(
            W(u"<2>12.6¹Rad 1</2><2>12.5¹Rad 2</2><2>uten skille</2><2>1¹2¹3</2>"
              u"<2>13.5¹Rad 3</2><2>5000000000¹Stor</2><2>¹Tom</2>"_s)));
        // FillList appends after the existing line. Each <2> gives a key and a text split at the
        // separator.
        QListWidget list;
        list.addItem(u"stays"_s);
        comm::FillList(u"UNDELIV"_s, &list, u"4711"_s);
        QCOMPARE(list.count(), 6);
        // Keys are rounded, halves to even: 12.6 to 13, 12.5 to 12, 13.5 to 14. An empty key gives
        // 0, and lines with no separator or with three fields are skipped, leaving 5 new lines.
        const QList<double> keys{0, 13, 12, 14, 5000000000.0, 0};
        const QStringList texts{u"stays"_s, u"Rad 1"_s, u"Rad 2"_s,
                                u"Rad 3"_s, u"Stor"_s,  u"Tom"_s};
        for (int i = 1; i < list.count(); ++i) {
            QCOMPARE(list.item(i)->text(), texts.at(i));
            QCOMPARE(ui::ItemData(list.item(i)), keys.at(i));
        }

        m_server->Enqueue(ScriptedServer::Tagged(W(u"<3>Kari Nordmann¹tail¹ignored</3>"_s)));
        // GetStrField sends GETSTRFLD with table, field and key joined and returns only the first
        // field of <3>; ServerCall shows the second as Result2.
        QCOMPARE(comm::GetStrField(u"DRIV"_s, u"NAME"_s, 17), u"Kari Nordmann"_s);
        QVERIFY(m_server->Requests().last().contains(W(u"<d>GETSTRFLD</d><e>DRIV¹NAME¹17</e>"_s)));
        m_server->Enqueue(ScriptedServer::Tagged(W(u"<3>Kari Nordmann¹tail¹ignored</3>"_s)));
        QCOMPARE(
            comm::ServerCall(u"GETSTRFLD"_s, comm::Params({u"DRIV"_s, u"NAME"_s, u"17"_s})).Result2,
            u"tail"_s);

        m_server->Enqueue(ScriptedServer::Tagged("<3>12.75</3>"));
        // The double key goes out in its short form, 2.5, and an empty <3> below reads as 0.
        QCOMPARE(comm::GetDblField(u"ORDERS"_s, u"XDISCOUNT"_s, 2.5), 12.75);
        QVERIFY(m_server->Requests().last().contains(W(u"<e>ORDERS¹XDISCOUNT¹2.5</e>"_s)));

        m_server->Enqueue(ScriptedServer::Tagged("<3></3>"));
        QCOMPARE(comm::GetDblField(u"ORDERS"_s, u"DRIVKEY"_s, 1), 0.0);

        m_server->Enqueue(ScriptedServer::Tagged("<3>only</3>"));
        // An empty parameter string leaves <e> out of the request entirely.
        const comm::CallResult one = comm::ServerCall(u"X"_s, QString());
        QCOMPARE(one.Result1, u"only"_s);
        QCOMPARE(one.Result2, QString());
        QVERIFY(!m_server->Requests().last().contains("<e>"));

        // An empty reply still gives GetList its single empty entry.
        m_server->Enqueue(ScriptedServer::Tagged(""));
        QCOMPARE(comm::GetList(u"PRINTORD"_s, u"1"_s), QStringList{QString()});
    }

    void login_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("company");
        QTest::addColumn<double>("key");
        QTest::addColumn<QString>("tag");
        // Before each row: logged in as "old" with key 1 and tag "t0", so a
        // row that must change nothing shows it.
        QTest::newRow("accepted, five fields")
            << u"<2>T¹Pizza Nord AS¹4711¹Sentrum¹tag9</2>"_s << true << true << u"Pizza Nord AS"_s
            << 4711.0 << u"tag9"_s;
        QTest::newRow("accepted, six fields")
            << u"<2>T¹Pizza Nord AS¹4711¹Sentrum¹tag9¹3</2>"_s << true << true << u"Pizza Nord AS"_s
            << 4711.0 << u"tag9"_s;
        // Login returns true for any single well-formed line. The first field alone decides
        // LoggedIn, while the company name, key and tag are stored either way.
        QTest::newRow("refused, names still stored")
            << u"<2>F¹Pizza Nord AS¹4711¹Sentrum¹tag9</2>"_s << true << false << u"Pizza Nord AS"_s
            << 4711.0 << u"tag9"_s;
        // Four fields make Login fail and clear LoggedIn but store nothing else; two lines or none
        // leave even LoggedIn untouched.
        QTest::newRow("four fields") << u"<2>T¹Pizza Nord AS¹4711¹Sentrum</2>"_s << false << false
                                     << u"old"_s << 1.0 << u"t0"_s;
        QTest::newRow("two lines")
            << u"<2>T¹A¹2¹B¹t</2><2>T¹A¹2¹B¹t</2>"_s << false << true << u"old"_s << 1.0 << u"t0"_s;
        QTest::newRow("no lines") << QString() << false << true << u"old"_s << 1.0 << u"t0"_s;
    }
    void login()
    {
        QFETCH(QString, reply);
        QFETCH(bool, result);
        QFETCH(bool, loggedIn);
        QFETCH(QString, company);
        QFETCH(double, key);
        QFETCH(QString, tag);
        app::Global().CompanyName = u"old"_s;
        app::Global().LoggedIn = true;
        comm::State().LoginKey = 1;
        comm::State().LoginTag = u"t0"_s;
        m_server->Enqueue(ScriptedServer::Tagged(W(reply)));
        QCOMPARE(comm::Login(), result);
        QCOMPARE(app::Global().LoggedIn, loggedIn);
        QCOMPARE(app::Global().CompanyName, company);
        QCOMPARE(comm::State().LoginKey, key);
        QCOMPARE(comm::State().LoginTag, tag);
    }

    void loginWindow_data()
    {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<bool>("loggedIn");
        QTest::newRow("accepted") << u"T"_s << true;
        QTest::newRow("refused") << u"N"_s << false;
    }
    void loginWindow()
    {
        QFETCH(QString, flag);
        QFETCH(bool, loggedIn);
        ScriptedReply reply =
            ScriptedServer::Tagged(W(u"<2>"_s + flag + u"¹Pizza Nord AS¹4711¹Sentrum¹tag9</2>"_s));
        reply.DelayMs = 300;
        m_server->Enqueue(reply);
        QString label;
        // Samples the label 150 ms in, while the 300 ms reply delay keeps the login window up.
        QTimer::singleShot(150, [&] {
            if (auto *w = FindTopLevel<comm::frmLogin>(u"frmLogin"_s))
                label = w->findChild<QLabel *>(u"Label1"_s)->text();
        });
        comm::ShowLogin();
        QCOMPARE(label, u"VENT  -  Logger inn"_s);
        const app::AppState &g = app::Global();
        QCOMPARE(g.LoggedIn, loggedIn);
        // A refused login leaves DepartmentKey at 0 and writes no session file.
        QCOMPARE(g.DepartmentKey, loggedIn ? 4711.0 : 0.0);
        QCOMPARE(QFile::exists(AppPath() + u"KRVMini.001"), loggedIn);
    }

    void secondLoginSendsRefusedTagAndKey()
    {
        m_server->Enqueue(ScriptedServer::Tagged(W(u"<2>F¹Pizza¹88¹Sentrum¹tagR</2>"_s)));
        m_server->Enqueue(ScriptedServer::Tagged(W(u"<2>T¹Pizza¹88¹Sentrum¹tagOK</2>"_s)));
        comm::ShowLogin();
        QVERIFY(!app::Global().LoggedIn);
        comm::ShowLogin();
        QVERIFY(app::Global().LoggedIn);
        QCOMPARE(m_server->Requests().size(), 2);
        // The second login sends the tag and key taken from the refused reply.
        QVERIFY(m_server->Requests().at(1).contains("<q>tagR</q><r>88</r></a>"));
        QCOMPARE(comm::State().LoginTag, u"tagOK"_s);
    }

    void sessionFile()
    {
        app::AppState &g = app::Global();
        g.CompanyName = u"  Pizza Nord AS "_s;
        g.DepartmentName = u"Sentrum ø"_s;
        // The file holds the trimmed company name, the department in Windows-1252 and a timestamp,
        // each ending in CRLF. The final newline leaves an empty fourth piece after the split.
        comm::SaveSession();
        QFile f(AppPath() + u"KRVMini.001");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.at(0), QByteArray("Pizza Nord AS\r"));
        QCOMPARE(lines.at(1), QByteArray("Sentrum \xF8\r"));
        // The third line is a two-digit day and month, a four-digit year, two blanks, then a time.
        QVERIFY(QRegularExpression(u"^\\d\\d\\.\\d\\d\\.\\d{4}  \\d\\d:\\d\\d:\\d\\d\\r$"_s)
                    .match(QString::fromLatin1(lines.at(2)))
                    .hasMatch());
        g.CompanyName = u"x"_s;
        g.DepartmentName = u"y"_s;
        comm::LoadSession();
        QCOMPARE(g.CompanyName, u"Pizza Nord AS"_s);
        QCOMPARE(g.DepartmentName, u"Sentrum ø"_s);

        // Without the file, LoadSession leaves both names empty.
        QFile::remove(AppPath() + u"KRVMini.001");
        comm::LoadSession();
        QCOMPARE(g.CompanyName, QString());
        QCOMPARE(g.DepartmentName, QString());
    }
};

KRV_TEST_MAIN(TestExchange)
#include "tst_exchange.moc"
