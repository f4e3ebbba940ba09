/*
 * Sets up the desk benchmarks in a fixed order: Server::Start seeds a database and starts the
 * server on it, LoginDemo logs the desk in against that server, and ServerShareMs then times one
 * raw request on a plain socket. ServerShareMs builds its identity from the application state and
 * from the login tag and key in comm::State, so it is only meaningful after LoginDemo has returned
 * true.
 */
#include "bench/deskbench.h"

#include "app/global.h"
#include "link/comm.h"
#include "server/store/demo.h"
#include "server/store/storage.h"
#include "shared/wire.h"
#include "tests/support/programstate.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace deskbench {

bool Server::Start(const QString &db, int extraOrders)
{
    {
        std::unique_ptr<server::Storage> storage = server::OpenStorage(db);
        const QDateTime now = QDateTime::currentDateTime();
        server::SeedDemo(*storage, now);
        const auto d = storage->FindDepartment(server::DemoCompanyId, server::DemoDepartmentNo);
        // Without the demo department, no orders are added and no server is started.
        if (!d)
            return false;
        // Orders are numbered from 0, so 3 extra orders adds DemoOrder(0), (1) and (2), all
        // stamped with the same time; zero or a negative count adds none.
        for (int i = 0; i < extraOrders; ++i)
            storage->AddOrder(d->Key, server::DemoOrder(quint32(i)), now);
    }
    return m_process.Start(db);
}

bool LoginDemo(const QString &appPath, const QString &serverHost)
{
    app::AppState &g = testsupport::ResetProgramState(appPath);
    g.LogEnabled = false;
    g.PrintEnabled = false;
    g.CompanyId = server::DemoCompanyId;
    g.DepartmentNo = QString::number(server::DemoDepartmentNo);
    g.DepartmentPassword = u"DEMO"_s;
    g.ServerHost = serverHost;
    comm::LogInAndSave();
    // The outcome is whatever the login left in the state, not a return value of LogInAndSave.
    return g.LoggedIn;
}

double ServerShareMs(quint16 port, int callNo, const QString &command, const QString &params,
                     QByteArray *raw)
{
    const app::AppState &g = app::Global();
    shared::Identity who;
    who.CompanyId = g.CompanyId;
    who.DepartmentNo = g.DepartmentNo;
    who.DepartmentPassword = g.DepartmentPassword;
    who.LoginTag = comm::State().LoginTag;
    who.LoginKey = comm::State().LoginKey;
    // Encoded before the clock starts and not decoded after it stops: what
    // is timed is the server's answer alone.
    const QByteArray request = shared::HttpRequest(
        shared::UrlEncodeEnvelope(shared::BuildEnvelope(callNo, command, params, who)),
        u"127.0.0.1"_s);
    QElapsedTimer t;
    t.start();
    const QByteArray reply = testsupport::RawExchange(port, request);
    // Nanoseconds to milliseconds: 2,500,000 ns gives 2.5.
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (raw)
        *raw = reply;
    return ms;
}

double OwnCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Seconds and microseconds are summed separately: user 1 s 250000 us plus system 0 s 900000 us
    // gives 1 + 1.15 = 2.15.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace deskbench
