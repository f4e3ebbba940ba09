#include "tests/server/serverprocess.h"
#include "tests/support/testmain.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// The workers share their port among themselves; nobody else may join it.
// A second krvserver started on a port in use (perhaps on another
// database) must fail instead of silently taking half the desks' requests.
class TestServePort : public QObject
{
    Q_OBJECT

private slots:
    void secondServerOnTheSamePortRefused();
};

void TestServePort::secondServerOnTheSamePortRefused()
{
    QTemporaryDir dir;
    const QString one = dir.filePath(u"one.sqlite"_s);
    const QString two = dir.filePath(u"two.sqlite"_s);
    QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, one}), 0);
    QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, two}), 0);

    testsupport::ServerProcess first;
    QVERIFY2(first.Start(one), qPrintable(first.Error()));
    const QString listen = u"127.0.0.1:"_s + QString::number(first.Port());
    QString out;
    const int status = testsupport::RunServerTool(
        {u"serve"_s, u"--db"_s, two, u"--listen"_s, listen}, &out, 10000);
    QVERIFY2(status != 0 && status != -1, qPrintable(out));
    QVERIFY2(!out.contains(u"listening on"_s), qPrintable(out));

    // The first one still has the port to itself and serves.
    shared::Identity who = testsupport::DemoIdentity();
    QVERIFY(testsupport::Login(first.Port(), who));
    QVERIFY(first.Stop());
}

KRV_TEST_MAIN(TestServePort)
#include "tst_serveport.moc"
