// A chain at lunch: many desks against krvserver on PostgreSQL, each doing
// what a desk does at the lunch peak, with a new connection per request as
// the desk makes them. Prints each command's latency (connect to the
// server's close after the last byte: what the desk waits) as p50, p99 and
// max, the rates reached and the CPU the server and the database used.
//
//   bench_chain [--desks N] [--multiple X] [--servers 1|2] [--workers N]
//               [--seconds S] [--warmup S] [--orders-per-hour R]
//               [--sweep] [--limit-ms MS] [--own-passwords] [--pg-url URL]
//
// Run without options it takes about two minutes: 1,000 desks, one server,
// 60 s measured after 30 s of warm-up. The figures of a chain at lunch:
//   bench_chain --seconds 180                  one krvserver
//   bench_chain --seconds 180 --servers 2      two on the same database
//   bench_chain --sweep                        multiples until a p99 > 50 ms
//
// What one desk does (one request at a time, as the desk's exchange allows):
// - every 30 s, from a random phase: DEPASTATUS; for each order it hands
//   out PRINTORD and PDPRINTED, then DEPASTATUS again until 0; UNDELIV when
//   the list changed. The first poll after the login reloads the list.
// - 20-60 s after an order is printed it is driven out: GETDRIVKEYNAME,
//   DRIVEOUT, UNDELIV. Two orders make a trip.
// - 40-100 s after a trip left, the driver is back: GETDRIVKEYNAME,
//   DRIVEBACK list, XDISC on one trip in ten and the list again (a settlement
//   charges only what its desk was shown), DRIVEBACK settle.
// - now and then the history of the 100 latest orders (HISTORY).
// New orders come from a thread of its own, through the server's storage,
// at a Poisson rate of orders-per-hour per department. The kitchen and the
// road are shortened to seconds so a run of minutes reaches steady rates;
// the counts per order are the same as at full length. Each department
// starts with orders of the past, orders waiting for later, one order
// waiting for a driver and one out on the road, so the lists have the
// length they have at lunch from the first request on.
//
// --multiple X runs X times the desks (each in a department of its own);
// --sweep doubles it from 1 until some command's p99 passes --limit-ms.
// The departments share one password hash unless --own-passwords: the
// server then checks each department's slow hash once after its start,
// which the warm-up line shows.
//
// The desks are one thread with epoll over plain non-blocking sockets, so
// the generator stays a small share of the machine (a fifth of a core at
// 1,500 requests a second) and the figures are the server's and the
// database's. Each desk connects from an address of its own in 127.1.0.0/16,
// as a chain's desks do, so neither the server's per-address limit nor the
// loopback's ports are what runs out.
#include "server/store/demo.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/pgcluster.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <queue>
#include <random>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

const QChar Sep = shared::FieldSeparator;
// Departments of the load are numbered from here, beside the demo's.
constexpr int kFirstNumber = 100;
constexpr int kDrivers = 5;
// The desk gives up on a reply after this long.
constexpr qint64 kGiveUpNs = 15'000'000'000;

qint64 NowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr qint64 Secs(double s)
{
    return qint64(s * 1e9);
}

struct Settings
{
    int Desks = 1000;
    int Multiple = 1;
    int Servers = 1;
    int Workers = 4;
    double Seconds = 60;
    double Warmup = 30;
    double OrdersPerHour = 60;
    double HistoryPerHour = 1;
    int PastOrders = 100;
    int Waiting = 30;
    bool OwnPasswords = false;
    double LimitMs = 50;
};

enum Cmd
{
    Login,
    DepaStatus,
    PrintOrd,
    PdPrinted,
    Undeliv,
    DrivKeyName,
    DriveOut,
    DriveBackList,
    XDisc,
    DriveBackSettle,
    History,
    CmdCount
};

namespace cmd = shared::commands;

const QByteArray kCmdNames[CmdCount] = {"login",
                                        cmd::DepaStatus.Name.latin1(),
                                        cmd::PrintOrder.Name.latin1(),
                                        cmd::PdPrinted.Name.latin1(),
                                        cmd::Undelivered.Name.latin1(),
                                        cmd::DriverKeyName.Name.latin1(),
                                        cmd::DriveOut.Name.latin1(),
                                        QByteArray(cmd::DriveBackList.Name.latin1()) + " list",
                                        cmd::ExtraDiscount.Name.latin1(),
                                        QByteArray(cmd::DriveBackSettle.Name.latin1()) + " settle",
                                        cmd::History.Name.latin1()};

// ---------------------------------------------------------------- database

// Runs statements on a connection of its own; false with the reason printed.
class Sql
{
public:
    explicit Sql(const QString &url) : name_(u"chain-sql"_s)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, name_);
        server::ConfigurePostgres(db, url);
        if (!db.open())
            std::fprintf(stderr, "bench_chain: %s\n", qPrintable(db.lastError().text()));
    }
    ~Sql()
    {
        QSqlDatabase::database(name_, false).close();
        QSqlDatabase::removeDatabase(name_);
    }
    bool Exec(const QString &sql, QSqlQuery *out = nullptr)
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        q.setForwardOnly(true);
        if (!q.exec(sql)) {
            std::fprintf(stderr, "bench_chain: %s\n  %s\n", qPrintable(q.lastError().text()),
                         qPrintable(sql.left(300)));
            return false;
        }
        if (out)
            *out = std::move(q);
        return true;
    }

private:
    QString name_;
};

struct Department
{
    int Number = 0;
    qint64 Key = 0;
    qint64 WaitingOrder = 0; // printed, waiting for a driver
    int OutDriver = 0;       // the driver on the road at the start
};

// The demo company with `count` departments more, each with five drivers,
// a past, orders for later and one order at each stage of the road.
bool Seed(const QString &url, const Settings &s, int count, std::vector<Department> *out)
{
    QElapsedTimer timer;
    timer.start();
    qint64 demo = 0;
    {
        std::unique_ptr<server::Storage> db = server::OpenStorage(url);
        server::SeedDemo(*db, QDateTime::currentDateTime());
        demo = db->FindDepartment(server::DemoCompanyId, server::DemoDepartmentNo)->Key;
    }
    Sql sql(url);
    const QString n = QString::number(count);
    const QString first = QString::number(kFirstNumber);
    const QString now = QString::number(QDateTime::currentSecsSinceEpoch());
    const QString ours = u" d.number >= "_s + first +
                         u" AND d.company = (SELECT company FROM"
                         " departments WHERE id = "_s +
                         QString::number(demo) + u")"_s;
    // (d, i, t, role): role 0 past (delivered and settled), 1 waiting for
    // later, 2 waiting for a driver, 3 on the road with driver 5.
    const auto orders = [&](const QString &source) {
        return u"INSERT INTO orders (department, created, day, customer, address, phone, mapref,"
               " payment, comment, delivery_ore, amount_ore, printed, driver, driven_at,"
               " delivered_at, empz, depaz)"
               " SELECT d, t, CAST(to_char(to_timestamp(t), 'YYYYMMDD') AS INTEGER),"
               " 'Kunde ' || i, 'Storgata ' || (i % 300), '99887766', 'B4', 'Kontant', '',"
               " 4900, 25000, 1,"
               " CASE WHEN role IN (0, 3) THEN drv END,"
               " CASE WHEN role IN (0, 3) THEN t + 600 END,"
               " CASE WHEN role = 0 THEN t + 1800 END,"
               " CASE WHEN role = 0 THEN -1 - d END, CASE WHEN role = 0 THEN -1 - d END"
               " FROM "_s +
               source;
    };
    if (s.OwnPasswords) {
        // Through the server's own storage, which hashes each password as
        // for a real department: two threads, as hashing is slow on purpose.
        const auto add = [&](int part) {
            std::unique_ptr<server::Storage> db = server::OpenStorage(url);
            for (int i = part; i < count; i += 2)
                db->AddDepartment(server::DemoCompanyId, kFirstNumber + i,
                                  u"Avd. "_s + QString::number(i), server::DemoPassword, {});
        };
        std::thread other(add, 1);
        add(0);
        other.join();
    }
    const bool ok =
        (s.OwnPasswords ||
         sql.Exec(u"INSERT INTO departments (company, number, name, password, cancel_password,"
                  " password_hash, cancel_hash)"
                  " SELECT x.company, "_s +
                  first +
                  u" + n.i, 'Avd. ' || n.i, '', '', x.password_hash, x.cancel_hash"
                  " FROM generate_series(0, "_s +
                  n + u" - 1) n(i), departments x WHERE x.id = "_s + QString::number(demo))) &&
        sql.Exec(u"INSERT INTO employees (department, number, name, mobile)"
                 " SELECT d.id, e.n, 'Sjåfør ' || e.n, '4000000' || e.n"
                 " FROM departments d, generate_series(1, "_s +
                 QString::number(kDrivers) + u") e(n) WHERE"_s + ours) &&
        sql.Exec(orders(
            u"(SELECT d.id AS d, g.i, e.id AS drv,"
            " CASE WHEN g.i <= "_s +
            QString::number(s.PastOrders) + u" THEN 0 WHEN g.i <= "_s +
            QString::number(s.PastOrders + s.Waiting) + u" THEN 1 WHEN g.i = "_s +
            QString::number(s.PastOrders + s.Waiting + 1) + u" THEN 2 ELSE 3 END AS role, "_s +
            now +
            u" - 86400 * 7 + g.i * 3600 % (86400 * 7) AS t"
            " FROM departments d JOIN employees e ON e.department = d.id AND e.number = "_s +
            QString::number(kDrivers) + u", generate_series(1, "_s +
            QString::number(s.PastOrders + s.Waiting + 2) + u") g(i) WHERE"_s + ours + u") s"_s)) &&
        sql.Exec(u"VACUUM ANALYZE"_s);
    if (!ok)
        return false;
    QSqlQuery q;
    if (!sql.Exec(u"SELECT d.number, d.id, (SELECT MAX(o.id) FROM orders o WHERE"
                  " o.department = d.id AND o.driver IS NULL AND o.delivered_at IS NULL)"
                  " FROM departments d WHERE"_s +
                      ours + u" ORDER BY d.number"_s,
                  &q))
        return false;
    out->clear();
    while (q.next())
        out->push_back(
            {q.value(0).toInt(), q.value(1).toLongLong(), q.value(2).toLongLong(), kDrivers});
    std::printf("seeded %d departments with %d drivers and %d orders each in %.1f s\n", count,
                kDrivers, s.PastOrders + s.Waiting + 2, timer.elapsed() / 1000.0);
    return int(out->size()) == count;
}

// ---------------------------------------------------------------- servers

class Server
{
public:
    bool Start(const QString &url, int workers, const QString &logPath)
    {
        proc_.setStandardOutputFile(logPath);
        proc_.setStandardErrorFile(logPath, QIODevice::Append);
        proc_.start(QStringLiteral(KRV_SERVER_EXE),
                    {u"serve"_s, u"--db"_s, url, u"--listen"_s, u"127.0.0.1:0"_s, u"--workers"_s,
                     QString::number(workers), u"--max-connections"_s, u"20000"_s,
                     u"--max-per-address"_s, u"1000"_s, u"--quiet"_s});
        if (!proc_.waitForStarted(10000))
            return false;
        static const QRegularExpression listening(u"listening on [^\\s:]+:(\\d+)"_s);
        for (int i = 0; i < 400 && proc_.state() == QProcess::Running; ++i) {
            QFile f(logPath);
            if (f.open(QIODevice::ReadOnly)) {
                const QRegularExpressionMatch m =
                    listening.match(QString::fromLocal8Bit(f.readAll()));
                if (m.hasMatch()) {
                    port_ = quint16(m.captured(1).toUInt());
                    return port_ != 0;
                }
            }
            QThread::msleep(50);
        }
        return false;
    }
    void Stop()
    {
        if (proc_.state() == QProcess::NotRunning)
            return;
        proc_.terminate();
        if (!proc_.waitForFinished(10000)) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    ~Server() { Stop(); }
    quint16 Port() const { return port_; }
    qint64 Pid() const { return proc_.processId(); }

private:
    QProcess proc_;
    quint16 port_ = 0;
};

// CPU seconds of a process (user and system), 0 when unknown.
double CpuSeconds(qint64 pid)
{
    QFile f(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the line, counted after the name's ")".
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the database: the postmaster and its children.
double ClusterCpuSeconds(qint64 postmaster)
{
    if (postmaster <= 0)
        return 0;
    double total = CpuSeconds(postmaster);
    const QStringList pids = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &p : pids) {
        bool number = false;
        const qint64 pid = p.toLongLong(&number);
        if (!number)
            continue;
        QFile f(u"/proc/"_s + p + u"/stat"_s);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = f.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toLongLong() == postmaster)
            total += CpuSeconds(pid);
    }
    return total;
}

// Busy and total jiffies of the whole machine.
std::pair<double, double> MachineJiffies()
{
    QFile f(u"/proc/stat"_s);
    if (!f.open(QIODevice::ReadOnly))
        return {0, 0};
    const QList<QByteArray> cpu = f.readLine().simplified().split(' ');
    double total = 0;
    for (int i = 1; i < cpu.size(); ++i)
        total += cpu[i].toDouble();
    const double idle = cpu.value(4).toDouble() + cpu.value(5).toDouble();
    return {total - idle, total};
}

double ProcessCpu()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------- new orders

// Adds orders at random departments at a Poisson rate, through the
// server's own storage, so each one bumps its department's list as an
// order from the web shop does.
class Kitchen
{
public:
    Kitchen(QString url, std::vector<qint64> departments, double perSecond)
        : url_(std::move(url)), departments_(std::move(departments)), rate_(perSecond)
    {}
    void Start(qint64 stopAt)
    {
        thread_ = std::thread([this, stopAt] { Run(stopAt); });
    }
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Orders added between the two times.
    int Added(qint64 from, qint64 to) const
    {
        return int(std::count_if(times_.begin(), times_.end(),
                                 [&](qint64 t) { return t >= from && t < to; }));
    }
    int Failed() const { return failed_; }

private:
    void Run(qint64 stopAt)
    {
        try {
            std::unique_ptr<server::Storage> db = server::OpenStorage(url_);
            std::mt19937_64 random(7);
            std::exponential_distribution<double> gap(rate_);
            std::uniform_int_distribution<size_t> pick(0, departments_.size() - 1);
            qint64 next = NowNs();
            quint32 seed = 0;
            while (next < stopAt) {
                next += Secs(gap(random));
                const qint64 wait = next - NowNs();
                if (wait > 0)
                    std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
                try {
                    db->AddOrder(departments_[pick(random)], server::DemoOrder(++seed),
                                 QDateTime::currentDateTime());
                    times_.push_back(NowNs());
                } catch (const server::StorageError &e) {
                    if (++failed_ == 1)
                        std::fprintf(stderr, "bench_chain: new order: %s\n", e.what());
                }
            }
        } catch (const server::StorageError &e) {
            std::fprintf(stderr, "bench_chain: kitchen: %s\n", e.what());
        }
    }

    QString url_;
    std::vector<qint64> departments_;
    double rate_;
    std::vector<qint64> times_;
    int failed_ = 0;
    std::thread thread_;
};

// ---------------------------------------------------------------- desks

struct Job
{
    enum Kind
    {
        Login,
        Poll,
        DriveOut,
        DriveBack,
        History
    } What;
    qint64 Order = 0; // DriveOut
    int Driver = 0;   // DriveOut, DriveBack: the employee number
};

struct Desk
{
    shared::Identity Who;
    QString Key;
    sockaddr_in From{};
    sockaddr_in To{};
    std::deque<Job> Jobs;
    bool Busy = false;
    bool PollQueued = false;
    bool LoggedIn = false;
    // The job running.
    Job Current{};
    bool Reload = false;
    bool Changed = false;
    int Loops = 0;
    qint64 Order = 0;
    QString DriverKey;
    QStringList Trip;
    bool Discounted = false; // the settlement list was reloaded after XDISC
    // The trip being loaded.
    int TripDriver = 1;
    int TripOrders = 0;
};

struct Connection
{
    int DeskNo = 0;
    Cmd What = Login;
    qint64 Started = 0;
    QByteArray Out;
    qsizetype Sent = 0;
    QByteArray In;
};

struct Event
{
    qint64 At;
    int DeskNo;
    Job Work;
    bool operator>(const Event &o) const { return At > o.At; }
};

struct Stats
{
    std::vector<double> Ms;
    int Errors = 0;
};

class Chain
{
public:
    Chain(const Settings &s, const std::vector<Department> &departments,
          const std::vector<quint16> &ports)
        : s_(s), random_(42)
    {
        desks_.resize(departments.size());
        for (size_t i = 0; i < departments.size(); ++i) {
            Desk &d = desks_[i];
            d.Who.CompanyId = server::DemoCompanyId;
            d.Who.DepartmentNo = QString::number(departments[i].Number);
            d.Who.DepartmentPassword = server::DemoPassword;
            // Every desk from an address of its own, as a chain's are:
            // the server's per-address limit and the ports then stay apart.
            d.From.sin_family = AF_INET;
            d.From.sin_addr.s_addr =
                htonl((127u << 24) | (1u << 16) | quint32((i / 250) << 8) | quint32(i % 250 + 1));
            d.To.sin_family = AF_INET;
            d.To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            d.To.sin_port = htons(ports[i % ports.size()]);
        }
        departments_ = departments;
    }

    // Runs until `end`; requests started in [from, to) count.
    void Run(qint64 start, qint64 from, qint64 to)
    {
        from_ = from;
        to_ = to;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        std::uniform_real_distribution<double> phase(0, 30);
        std::uniform_real_distribution<double> cook(0, 60);
        std::uniform_real_distribution<double> road(0, 100);
        for (size_t i = 0; i < desks_.size(); ++i) {
            const qint64 login = start + Secs(phase(random_) * std::min(1.0, s_.Warmup / 30));
            Schedule(login, int(i), {Job::Login});
            if (departments_[i].WaitingOrder)
                Schedule(login + Secs(cook(random_)), int(i),
                         {Job::DriveOut, departments_[i].WaitingOrder, 0});
            Schedule(login + Secs(road(random_)), int(i), {Job::DriveBack, 0, kDrivers});
            ScheduleHistory(int(i), login);
        }
        epoll_event events[256];
        qint64 nextSweep = NowNs();
        for (;;) {
            const qint64 now = NowNs();
            while (!timers_.empty() && timers_.top().At <= now) {
                const Event e = timers_.top();
                timers_.pop();
                if (e.At < to_)
                    Enqueue(e.DeskNo, e.Work);
            }
            if (now >= to_ && open_.empty())
                break;
            if (now >= nextSweep) {
                Sweep(now);
                nextSweep = now + Secs(0.2);
            }
            qint64 wait = timers_.empty() ? Secs(0.05) : timers_.top().At - now;
            wait = std::clamp<qint64>(wait, 0, Secs(0.05));
            const int n = ::epoll_wait(epoll_, events, 256, int((wait + 999'999) / 1'000'000));
            for (int k = 0; k < n; ++k)
                OnEvent(events[k].data.fd, events[k].events);
        }
        ::close(epoll_);
    }

    const Stats &Of(Cmd c) const { return stats_[c]; }
    const Stats &WarmUp(Cmd c) const { return warm_[c]; }
    const std::map<QString, int> &Messages() const { return messages_; }
    int Requests() const
    {
        int n = 0;
        for (const Stats &st : stats_)
            n += int(st.Ms.size());
        return n;
    }

private:
    void Schedule(qint64 at, int deskNo, Job work) { timers_.push({at, deskNo, work}); }

    void ScheduleHistory(int deskNo, qint64 after)
    {
        if (s_.HistoryPerHour <= 0)
            return;
        std::exponential_distribution<double> gap(s_.HistoryPerHour / 3600.0);
        Schedule(after + Secs(gap(random_)), deskNo, {Job::History});
    }

    void Enqueue(int deskNo, const Job &work)
    {
        Desk &d = desks_[size_t(deskNo)];
        if (work.What == Job::Poll) {
            // A poll due while one waits is the same poll.
            if (d.PollQueued)
                return;
            d.PollQueued = true;
        }
        d.Jobs.push_back(work);
        if (!d.Busy)
            Next(deskNo);
    }

    void Next(int deskNo)
    {
        Desk &d = desks_[size_t(deskNo)];
        d.Busy = false;
        if (NowNs() >= to_) {
            // The run is over: what is left is never sent.
            d.Jobs.clear();
            return;
        }
        while (!d.Busy && !d.Jobs.empty()) {
            if (!d.LoggedIn && d.Jobs.front().What != Job::Login) {
                // Waits for the login; it is queued, or failed.
                auto login = std::find_if(d.Jobs.begin(), d.Jobs.end(),
                                          [](const Job &j) { return j.What == Job::Login; });
                if (login == d.Jobs.end())
                    return;
                std::rotate(d.Jobs.begin(), login, login + 1);
            }
            d.Current = d.Jobs.front();
            d.Jobs.pop_front();
            Begin(deskNo);
        }
    }

    void Begin(int deskNo)
    {
        Desk &d = desks_[size_t(deskNo)];
        const Job &j = d.Current;
        switch (j.What) {
        case Job::Login:
            Send(deskNo, Login, {shared::calls::Login, {}}, {});
            break;
        case Job::Poll:
            d.PollQueued = false;
            d.Changed = false;
            d.Loops = 0;
            Send(deskNo, DepaStatus, cmd::DepaStatus, d.Key);
            break;
        case Job::DriveOut:
            // The order goes with the trip being loaded.
            d.Current.Driver = d.TripDriver;
            Send(deskNo, DrivKeyName, cmd::DriverKeyName, QString::number(j.Driver));
            break;
        case Job::DriveBack:
            Send(deskNo, DrivKeyName, cmd::DriverKeyName, QString::number(j.Driver));
            break;
        case Job::History:
            Send(deskNo, History, cmd::History,
                 d.Key + Sep + QString::number(shared::LatestHundredKey));
            break;
        }
    }

    // The reply to the running job's request: its next request, or done.
    void Reply(int deskNo, Cmd what, const shared::DecodedReply &r, bool ok)
    {
        Desk &d = desks_[size_t(deskNo)];
        const QStringList f = r.Result.split(Sep);
        const qint64 now = NowNs();
        std::uniform_real_distribution<double> unit(0, 1);
        if (!ok) {
            // The desk carries on with empty results; a poll is tried on
            // its next tick.
            if (what == Login)
                Schedule(now + Secs(5), deskNo, {Job::Login});
            return Next(deskNo);
        }
        switch (what) {
        case Login: {
            const shared::LoginReply login =
                shared::LoginReply::Parse(r.Lines.value(0)).value_or(shared::LoginReply{});
            d.Who.LoginKey = login.Key();
            d.Who.LoginTag = login.Tag;
            d.Key = shared::FormatNumber(d.Who.LoginKey);
            d.LoggedIn = d.Who.LoginKey > 0;
            if (d.LoggedIn) {
                // The screen's first activation: a poll with reload, then
                // one every 30 seconds.
                d.Jobs.push_front({Job::Poll});
                d.PollQueued = true;
                d.Reload = true;
                SchedulePolls(deskNo, now);
            }
            break;
        }
        case DepaStatus: {
            const qint64 order = qint64(shared::LeadingNumber(f.value(0)));
            d.Changed = d.Changed || f.value(1) == shared::Yes;
            if (order != 0 && ++d.Loops < 50) {
                d.Order = order;
                return Send(deskNo, PrintOrd, cmd::PrintOrder,
                            QString::number(order) + Sep + shared::fields::Print);
            }
            if (d.Changed || d.Reload) {
                d.Reload = false;
                return Send(deskNo, Undeliv, cmd::Undelivered, d.Key);
            }
            break;
        }
        case PrintOrd:
            return Send(deskNo, PdPrinted, cmd::PdPrinted, QString::number(d.Order));
        case PdPrinted: {
            std::uniform_real_distribution<double> cook(20, 60);
            Schedule(now + Secs(cook(random_)), deskNo, {Job::DriveOut, d.Order, 0});
            return Send(deskNo, DepaStatus, cmd::DepaStatus, d.Key);
        }
        case DrivKeyName:
            d.DriverKey = f.value(0);
            if (shared::LeadingNumber(d.DriverKey) <= 0)
                break;
            if (d.Current.What == Job::DriveOut)
                return Send(deskNo, DriveOut, cmd::DriveOut,
                            QString::number(d.Current.Order) + Sep + d.DriverKey);
            return Send(deskNo, DriveBackList, cmd::DriveBackList, d.Key + Sep + d.DriverKey);
        case DriveOut:
            return Send(deskNo, Undeliv, cmd::Undelivered, d.Key);
        case Undeliv:
            if (d.Current.What == Job::DriveOut && ++d.TripOrders >= 2) {
                std::uniform_real_distribution<double> road(40, 100);
                Schedule(now + Secs(road(random_)), deskNo, {Job::DriveBack, 0, d.TripDriver});
                d.TripDriver = d.TripDriver % (kDrivers - 1) + 1;
                d.TripOrders = 0;
            }
            break;
        case DriveBackList:
            d.Trip.clear();
            for (const QString &line : r.Lines)
                d.Trip << line.section(Sep, 0, 0);
            if (d.Trip.isEmpty())
                break;
            if (!d.Discounted && unit(random_) < 0.1) {
                d.Discounted = true;
                return Send(deskNo, XDisc, cmd::ExtraDiscount, d.Trip.first() + Sep + u"10"_s);
            }
            d.Discounted = false;
            return Send(deskNo, DriveBackSettle, cmd::DriveBackSettle, d.Trip.join(Sep));
        case XDisc:
            return Send(deskNo, DriveBackList, cmd::DriveBackList, d.Key + Sep + d.DriverKey);
        case DriveBackSettle:
            break;
        case History:
            ScheduleHistory(deskNo, now);
            break;
        case CmdCount:
            break;
        }
        Next(deskNo);
    }

    void SchedulePolls(int deskNo, qint64 from)
    {
        for (qint64 t = from + Secs(30); t < to_; t += Secs(30))
            Schedule(t, deskNo, {Job::Poll});
    }

    void Send(int deskNo, Cmd what, shared::Command command, const QString &params)
    {
        Desk &d = desks_[size_t(deskNo)];
        d.Busy = true;
        Connection c;
        c.DeskNo = deskNo;
        c.What = what;
        c.Out = shared::HttpRequest(shared::UrlEncodeEnvelope(shared::BuildEnvelope(
                                        command.CallNo, command.Name, params, d.Who)),
                                    u"127.0.0.1"_s);
        c.Started = NowNs();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0)
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&d.From), sizeof d.From) != 0 ||
            (::connect(fd, reinterpret_cast<const sockaddr *>(&d.To), sizeof d.To) != 0 &&
             errno != EINPROGRESS)) {
            Note(u"connect: "_s + QString::fromLocal8Bit(std::strerror(errno)));
            if (fd >= 0)
                ::close(fd);
            Record(c, false);
            return Reply(deskNo, what, {}, false);
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        open_.emplace(fd, std::move(c));
    }

    void OnEvent(int fd, quint32 events)
    {
        auto it = open_.find(fd);
        if (it == open_.end())
            return;
        Connection &c = it->second;
        if (c.Sent < c.Out.size()) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                Note(u"connect: "_s + QString::fromLocal8Bit(std::strerror(error)));
                return Finish(fd, false);
            }
            const ssize_t n =
                ::send(fd, c.Out.constData() + c.Sent, size_t(c.Out.size() - c.Sent), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) {
                Note(u"send: "_s + QString::fromLocal8Bit(std::strerror(errno)));
                return Finish(fd, false);
            }
            if (n > 0)
                c.Sent += n;
            if (c.Sent == c.Out.size()) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = fd;
                ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
            }
            return;
        }
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                c.In.append(chunk, n);
                continue;
            }
            if (n == 0)
                return Finish(fd, true);
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return;
            Note(u"read: "_s + QString::fromLocal8Bit(std::strerror(errno)));
            return Finish(fd, false);
        }
    }

    void Finish(int fd, bool closed)
    {
        auto it = open_.find(fd);
        Connection c = std::move(it->second);
        open_.erase(it);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        shared::DecodedReply r;
        bool ok = closed && c.In.contains("!+!+!+");
        if (ok) {
            r = shared::ParseReplyBytes(c.In);
            // A refusal of the server (its fault, a login no longer valid)
            // counts against the command; the desk's own mistakes do not occur.
            if (!r.Message.isEmpty()) {
                Note(QString::fromLatin1(kCmdNames[c.What]) + u": "_s + r.Message);
                ok = false;
            }
        } else if (closed) {
            Note(QString::fromLatin1(kCmdNames[c.What]) + u": no end marker"_s);
        }
        Record(c, ok);
        Reply(c.DeskNo, c.What, r, ok);
    }

    void Record(const Connection &c, bool ok)
    {
        if (c.Started >= to_)
            return;
        Stats &st = c.Started < from_ ? warm_[c.What] : stats_[c.What];
        st.Ms.push_back(double(NowNs() - c.Started) / 1e6);
        if (!ok)
            ++st.Errors;
    }

    void Note(const QString &what)
    {
        if (messages_.size() < 20 || messages_.count(what))
            ++messages_[what];
    }

    // The desk gives up on a reply after 15 seconds.
    void Sweep(qint64 now)
    {
        std::vector<int> late;
        for (const auto &[fd, c] : open_) {
            if (now - c.Started > kGiveUpNs)
                late.push_back(fd);
        }
        for (const int fd : late) {
            Note(u"no reply within 15 s"_s);
            Finish(fd, false);
        }
    }

    Settings s_;
    std::mt19937_64 random_;
    std::vector<Desk> desks_;
    std::vector<Department> departments_;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> timers_;
    std::unordered_map<int, Connection> open_;
    Stats stats_[CmdCount];
    Stats warm_[CmdCount];
    std::map<QString, int> messages_;
    int epoll_ = -1;
    qint64 from_ = 0;
    qint64 to_ = 0;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - (p > 0 ? 1 : 0))];
}

// One run at a multiple; gives the largest p99 of any command, or -1 when
// the run could not be made.
double RunOnce(const Settings &s, int multiple, testsupport::PgCluster *cluster,
               const QString &givenUrl)
{
    const int desks = s.Desks * multiple;
    QString url = givenUrl;
    if (url.isEmpty()) {
        url = cluster->CreateDatabase(u"chain_x"_s + QString::number(multiple) + u"_"_s +
                                      QString::number(QDateTime::currentMSecsSinceEpoch()));
        if (url.isEmpty()) {
            std::fprintf(stderr, "bench_chain: %s\n", qPrintable(cluster->Error()));
            return -1;
        }
    }
    std::vector<Department> departments;
    if (!Seed(url, s, desks, &departments))
        return -1;

    QTemporaryDir logs;
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<quint16> ports;
    for (int i = 0; i < s.Servers; ++i) {
        auto server = std::make_unique<Server>();
        const QString log = logs.filePath(u"krvserver"_s + QString::number(i) + u".log"_s);
        if (!server->Start(url, s.Workers, log)) {
            QFile f(log);
            f.open(QIODevice::ReadOnly);
            std::fprintf(stderr, "bench_chain: krvserver did not start: %s\n",
                         f.readAll().constData());
            return -1;
        }
        ports.push_back(server->Port());
        servers.push_back(std::move(server));
    }

    std::vector<qint64> keys;
    for (const Department &d : departments)
        keys.push_back(d.Key);
    const double perSecond = desks * s.OrdersPerHour / 3600.0;
    const qint64 start = NowNs();
    const qint64 from = start + Secs(s.Warmup);
    const qint64 to = from + Secs(s.Seconds);
    Kitchen kitchen(url, keys, perSecond);
    kitchen.Start(to);
    Chain chain(s, departments, ports);

    // CPU over the measured window, taken by a watcher when it opens.
    struct Cpu
    {
        double Servers = 0, Pg = 0, Self = 0, Busy = 0, Total = 0;
    };
    const qint64 postmaster = [&]() -> qint64 {
        QFile f(cluster ? cluster->SocketDir() + u"/data/postmaster.pid"_s : QString());
        return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed().toLongLong() : 0;
    }();
    const auto sample = [&] {
        Cpu c;
        for (const auto &server : servers)
            c.Servers += CpuSeconds(server->Pid());
        c.Pg = ClusterCpuSeconds(postmaster);
        c.Self = ProcessCpu();
        std::tie(c.Busy, c.Total) = MachineJiffies();
        return c;
    };
    Cpu atStart, atEnd;
    std::thread watcher([&] {
        std::this_thread::sleep_for(std::chrono::nanoseconds(from - NowNs()));
        atStart = sample();
        std::this_thread::sleep_for(std::chrono::nanoseconds(to - NowNs()));
        atEnd = sample();
    });
    chain.Run(start, from, to);
    watcher.join();
    kitchen.Join();
    for (auto &server : servers)
        server->Stop();
    // What the servers logged (warnings and errors only): a lock that held
    // requests up, a database that went away.
    QStringList logged;
    for (int i = 0; i < s.Servers; ++i) {
        QFile f(logs.filePath(u"krvserver"_s + QString::number(i) + u".log"_s));
        if (f.open(QIODevice::ReadOnly)) {
            for (const QString &line : QString::fromLocal8Bit(f.readAll()).split(u'\n')) {
                if (!line.isEmpty() && !line.startsWith(u"listening on"_s))
                    logged << line;
            }
        }
    }

    const double window = s.Seconds;
    std::printf("\n%d desks (x%d), %d krvserver%s x %d workers on one PostgreSQL database,"
                " %.0f s measured after %.0f s\n",
                desks, multiple, s.Servers, s.Servers > 1 ? "s" : "", s.Workers, s.Seconds,
                s.Warmup);
    std::printf("new orders: %.1f/s (aimed at %.1f/s = %.0f per department per hour)%s\n",
                kitchen.Added(from, to) / window, perSecond, s.OrdersPerHour,
                kitchen.Failed() ? " (some failed)" : "");
    std::printf("%-17s %8s %8s %8s %8s %8s %7s\n", "command", "count", "per s", "p50 ms", "p99 ms",
                "max ms", "errors");
    double worst = 0;
    const char *worstName = "";
    std::vector<double> all;
    int errors = 0;
    for (int c = 0; c < CmdCount; ++c) {
        const Stats &st = chain.Of(Cmd(c));
        if (st.Ms.empty())
            continue;
        const double p99 = Percentile(st.Ms, 0.99);
        std::printf("%-17s %8zu %8.1f %8.2f %8.2f %8.1f %7d\n", kCmdNames[c].constData(),
                    st.Ms.size(), double(st.Ms.size()) / window, Percentile(st.Ms, 0.5), p99,
                    *std::max_element(st.Ms.begin(), st.Ms.end()), st.Errors);
        if (c != Login && p99 > worst) {
            worst = p99;
            worstName = kCmdNames[c].constData();
        }
        all.insert(all.end(), st.Ms.begin(), st.Ms.end());
        errors += st.Errors;
    }
    std::printf("%-17s %8zu %8.1f %8.2f %8.2f %8.1f %7d\n", "all", all.size(),
                double(all.size()) / window, Percentile(all, 0.5), Percentile(all, 0.99),
                all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()), errors);
    {
        // The logins and first polls: after a restart every worker checks
        // each department's password once, the slow hash included.
        std::vector<double> warm;
        for (int c = 0; c < CmdCount; ++c)
            warm.insert(warm.end(), chain.WarmUp(Cmd(c)).Ms.begin(), chain.WarmUp(Cmd(c)).Ms.end());
        const std::vector<double> &logins = chain.WarmUp(Login).Ms;
        std::printf("warm-up: %zu requests, p99 %.2f ms, max %.1f ms; logins p99 %.2f ms,"
                    " max %.1f ms\n",
                    warm.size(), Percentile(warm, 0.99),
                    warm.empty() ? 0.0 : *std::max_element(warm.begin(), warm.end()),
                    Percentile(logins, 0.99),
                    logins.empty() ? 0.0 : *std::max_element(logins.begin(), logins.end()));
    }
    if (!logged.isEmpty())
        std::printf("the servers logged %lld lines, the first: %s\n", qlonglong(logged.size()),
                    qPrintable(logged.first()));
    for (const auto &[what, count] : chain.Messages())
        std::printf("  %dx %s\n", count, qPrintable(what));
    const double requests = std::max<size_t>(1, all.size());
    const double machine = atEnd.Total > atStart.Total
                               ? (atEnd.Busy - atStart.Busy) / (atEnd.Total - atStart.Total)
                               : 0;
    std::printf("CPU in the window: krvserver %.0f%% of a core (%.0f us/request), PostgreSQL"
                " %.0f%% (%.0f us/request), this load %.0f%%; the machine %.0f%% busy of %ld"
                " cores, other work included\n",
                100 * (atEnd.Servers - atStart.Servers) / window,
                1e6 * (atEnd.Servers - atStart.Servers) / requests,
                100 * (atEnd.Pg - atStart.Pg) / window, 1e6 * (atEnd.Pg - atStart.Pg) / requests,
                100 * (atEnd.Self - atStart.Self) / window, 100 * machine,
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("largest p99: %.2f ms (%s): %s the %.0f ms mark\n", worst, worstName,
                worst <= s.LimitMs ? "within" : "beyond", s.LimitMs);
    std::fflush(stdout);
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(u"Desks of a chain at the lunch peak against krvserver on"
                                " PostgreSQL."_s);
    p.addHelpOption();
    const auto value = [&](const QString &name, const QString &valueName, const QString &help) {
        p.addOption(QCommandLineOption(name, help, valueName));
    };
    value(u"desks"_s, u"N"_s, u"desks at multiple 1, each in a department of its own (1000)"_s);
    value(u"multiple"_s, u"X"_s, u"run X times the desks (1)"_s);
    value(u"servers"_s, u"N"_s, u"krvservers on the same database, desks split (1)"_s);
    value(u"workers"_s, u"N"_s, u"worker threads of each krvserver (4)"_s);
    value(u"seconds"_s, u"S"_s, u"measured time (60)"_s);
    value(u"warmup"_s, u"S"_s, u"time before measuring: logins, the first polls (30)"_s);
    value(u"orders-per-hour"_s, u"R"_s, u"new orders per department per hour (60)"_s);
    value(u"history-per-hour"_s, u"R"_s, u"history openings per desk per hour (1)"_s);
    value(u"limit-ms"_s, u"MS"_s, u"the p99 that a load must hold (50)"_s);
    p.addOption(QCommandLineOption(u"own-passwords"_s,
                                   u"a password hash of its own for each department, as in a"
                                   " real chain (seeding takes longer)"_s));
    value(u"pg-url"_s, u"URL"_s, u"an empty database to use instead of a throwaway cluster"_s);
    p.addOption(QCommandLineOption(u"sweep"_s, u"double the multiple from 1 until a p99 passes"
                                               " the limit"_s));
    p.process(app);

    Settings s;
    const auto number = [&](const QString &name, double fallback) {
        return p.isSet(name) ? p.value(name).toDouble() : fallback;
    };
    s.Desks = int(number(u"desks"_s, s.Desks));
    s.Multiple = int(number(u"multiple"_s, s.Multiple));
    s.Servers = int(number(u"servers"_s, s.Servers));
    s.Workers = int(number(u"workers"_s, s.Workers));
    s.Seconds = number(u"seconds"_s, s.Seconds);
    s.Warmup = number(u"warmup"_s, s.Warmup);
    s.OrdersPerHour = number(u"orders-per-hour"_s, s.OrdersPerHour);
    s.HistoryPerHour = number(u"history-per-hour"_s, s.HistoryPerHour);
    s.LimitMs = number(u"limit-ms"_s, s.LimitMs);
    s.OwnPasswords = p.isSet(u"own-passwords"_s);
    if (s.Desks < 1 || s.Multiple < 1 || s.Servers < 1 || s.Workers < 1 || s.Seconds <= 0 ||
        s.Warmup < 0 || s.OrdersPerHour <= 0) {
        std::fprintf(stderr, "bench_chain: the numbers must be positive\n");
        return 2;
    }
    const bool sweep = p.isSet(u"sweep"_s);
    const QString given = p.value(u"pg-url"_s);
    if (sweep && !given.isEmpty()) {
        std::fprintf(stderr, "bench_chain: --sweep seeds a database per step: no --pg-url\n");
        return 2;
    }

    testsupport::PgCluster cluster;
    if (given.isEmpty() && !cluster.Start()) {
        std::fprintf(stderr, "bench_chain: PostgreSQL: %s\n", qPrintable(cluster.Error()));
        return 1;
    }
    testsupport::PgCluster *own = given.isEmpty() ? &cluster : nullptr;
    if (!sweep)
        return RunOnce(s, s.Multiple, own, given) < 0 ? 1 : 0;

    int held = 0;
    for (int multiple = s.Multiple;; multiple *= 2) {
        const double worst = RunOnce(s, multiple, own, given);
        if (worst < 0)
            return 1;
        if (worst > s.LimitMs)
            break;
        held = multiple;
    }
    if (held > 0)
        std::printf("\nheadroom: x%d holds every p99 within %.0f ms\n", held, s.LimitMs);
    else
        std::printf("\nheadroom: none; the first multiple already passes %.0f ms\n", s.LimitMs);
    return 0;
}
