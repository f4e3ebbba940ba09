// One whole exchange of the desk (connect, send, a reply of 50 lines, decode)
// against curl sending the same request to the same local server, measured
// side by side in one run. The server answers from its own thread, as a
// separate process would. curl is timed twice: as a process, the way a user
// would run it, and by its own time_total, which leaves out its start-up.
#include "app/global.h"
#include "bench/median.h"
#include "link/comm.h"
#include "link/frmsock.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

QByteArray Reply()
{
    QByteArray body = "<1>";
    for (int i = 1; i <= 50; ++i) {
        const QByteArray n = QByteArray::number(100000 + i);
        body += "<2>" + n + "\xB9" + n + "  Storgata 12, 0155 Oslo     Pizza x2  kr 298,00 </2>";
    }
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           QByteArray::number(body.size() + 6) + "\r\nConnection: close\r\n\r\n" + body + "!+!+!+";
}

// Answers every request with the same reply and closes the connection.
class Server : public QTcpServer
{
public:
    QByteArray Answer = Reply();

protected:
    void incomingConnection(qintptr handle) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(handle);
        auto *received = new QByteArray;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received, this] {
            *received += socket->readAll();
            if (received->contains("\r\n\r\n")) {
                socket->write(Answer);
                socket->disconnectFromHost();
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, received] {
            delete received;
            socket->deleteLater();
        });
    }
};

using bench::Median;

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    comm::InstallExchangeWindows();
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    // "desk" as a second argument leaves curl out, for profiling.
    const bool deskOnly = argc > 2 && QByteArray(argv[2]) == "desk";
    // The offscreen platform's note on every window shown would drown the
    // figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type != QtDebugMsg && type != QtInfoMsg && !msg.contains(u"propagateSizeHints"))
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });

    QThread thread;
    Server server;
    server.listen(QHostAddress::LocalHost, 0);
    server.moveToThread(&thread);
    thread.start();

    QTemporaryDir dir;
    app::AppState &g = app::Global();
    g.AppPath = dir.path() + u'/';
    g.CompanyId = u"KRV1"_s;
    g.DepartmentNo = u"7"_s;
    g.DepartmentPassword = u"hemmelig"_s;
    g.ServerHost = u"127.0.0.1:"_s + QString::number(server.serverPort());
    g.LogEnabled = !qEnvironmentVariableIsSet("BENCH_NOLOG"); // on by default, as in the program

    // The very request the desk sends, for curl to send too.
    shared::Identity who;
    who.CompanyId = g.CompanyId;
    who.DepartmentNo = g.DepartmentNo;
    who.DepartmentPassword = g.DepartmentPassword;
    const QString envelope = shared::UrlEncodeEnvelope(shared::BuildEnvelope(
        shared::calls::Lines, shared::commands::Undelivered.Name, u"4711"_s, who));
    const QString url = u"http://"_s + g.ServerHost + u"/krv201.php?p="_s + envelope;

    // Blocks of each in turn: a curl process started between two exchanges
    // would leave the desk's next exchange with cold caches every time.
    constexpr int Block = 25;
    std::vector<double> desk, curlProcess, curlOwn;
    for (int done = 0; done < rounds; done += Block) {
        for (int i = 0; i < Block; ++i) {
            QElapsedTimer t;
            t.start();
            const QStringList lines = comm::GetList(shared::commands::Undelivered.Name, u"4711"_s);
            desk.push_back(double(t.nsecsElapsed()) / 1e6);
            if (lines.size() != 51) {
                std::fprintf(stderr, "desk exchange got %d lines\n", int(lines.size()) - 1);
                return 1;
            }
        }
        for (int i = 0; i < Block && !deskOnly; ++i) {
            QProcess curl;
            QElapsedTimer t;
            t.start();
            curl.start(u"curl"_s, {u"-s"_s, u"-g"_s, u"--path-as-is"_s, u"-o"_s, u"/dev/null"_s,
                                   u"-w"_s, u"%{time_total}"_s, url});
            curl.waitForFinished(10000);
            curlProcess.push_back(double(t.nsecsElapsed()) / 1e6);
            curlOwn.push_back(curl.readAllStandardOutput().toDouble() * 1000.0);
            if (curl.exitCode() != 0) {
                std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
                return 1;
            }
        }
    }
    thread.quit();
    thread.wait();

    const double d = Median(desk), cp = Median(curlProcess), co = Median(curlOwn);
    std::printf("rounds: %d, reply of 50 lines (%lld bytes)\n", rounds,
                static_cast<long long>(Reply().size()));
    std::printf("desk exchange (GetList)     median %8.3f ms\n", d);
    if (deskOnly)
        return 0;
    std::printf("curl as a process           median %8.3f ms   desk/curl %.2f\n", cp, d / cp);
    std::printf("curl's own time_total       median %8.3f ms   desk/curl %.2f\n", co, d / co);
    return 0;
}
