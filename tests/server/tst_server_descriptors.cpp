// krvserver with few file descriptors and more clients than it can hold:
// it neither spins on the listening socket nor stops serving.
#include "tests/server/serverprocess.h"
#include "tests/support/testmain.h"

#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

class TestServerDescriptors : public QObject
{
    Q_OBJECT

private slots:
    void outOfDescriptors();
};

void TestServerDescriptors::outOfDescriptors()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(u"fd.db"_s);
    QCOMPARE(testsupport::RunServerTool({u"seed-demo"_s, u"--db"_s, db}), 0);

    testsupport::ServerProcess server;
    server.SetChildSetup([] {
        const rlimit few{48, 48};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    // Connections are held long enough to keep the server short of
    // descriptors for the whole measurement.
    QVERIFY2(server.Start(db, {u"--workers"_s, u"2"_s, u"--max-per-address"_s, u"1000"_s,
                               u"--request-timeout"_s, u"8"_s, u"--idle-timeout"_s, u"8"_s}),
             qPrintable(server.Error()));
    shared::Identity who = testsupport::DemoIdentity();
    QVERIFY(testsupport::Login(server.Port(), who));

    // Far more clients than descriptors, each with a request begun and
    // never finished, and more waiting in the listen queue.
    std::vector<int> held;
    for (int i = 0; i < 120; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
        QCOMPARE(::send(fd, "G", 1, MSG_NOSIGNAL), ssize_t(1));
        held.push_back(fd);
    }
    QTest::qWait(300);
    const double before = testsupport::ProcessCpuSeconds(server.Pid());
    QTest::qWait(1500);
    const double used = testsupport::ProcessCpuSeconds(server.Pid()) - before;
    for (const int fd : held)
        ::close(fd);

    // Spinning on accept would take a whole core per worker.
    QVERIFY2(used < 0.5, qPrintable(QString::number(used) + u" s of CPU in 1.5 s"_s));
    QTRY_VERIFY_WITH_TIMEOUT(server.Output().contains(u"out of file descriptors"_s), 5000);
    // Once descriptors free up, desks are served again.
    QTRY_VERIFY_WITH_TIMEOUT(testsupport::Login(server.Port(), who), 10000);
    QVERIFY(server.Stop());
}

KRV_TEST_MAIN(TestServerDescriptors)
#include "tst_server_descriptors.moc"
