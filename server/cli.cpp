#include "server/cli.h"

#include "server/demo.h"
#include "server/service.h"
#include "server/storage.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace server {

namespace {

const char kUsage[] =
    "usage: krvserver COMMAND --db DATABASE [options]\n"
    "\n"
    "DATABASE is a SQLite file (created when missing) or a PostgreSQL URL\n"
    "postgresql://user:password@host:port/dbname. The schema is created and\n"
    "migrated automatically.\n"
    "\n"
    "commands:\n"
    "  serve --listen HOST:PORT     serve desks (default 127.0.0.1:80; port 0 picks a\n"
    "        [--demo-every SECONDS] free one); prints \"listening on HOST:PORT\"; with\n"
    "        [--workers N]          --demo-every also adds a demo order that often\n"
    "        [--max-connections N] [--idle-timeout SECONDS]\n"
    "  seed-demo                    company 1001, department 1 (password DEMO,\n"
    "                               cancellation password ANNULER), employees 1-5\n"
    "                               and a day of orders; nothing when present\n"
    "  add-department --company ID --number N --name NAME --password PW\n"
    "        [--company-name NAME] [--cancel-password PW]\n"
    "  add-employee --company ID --department N --number N --name NAME [--mobile TEL]\n"
    "  add-order --company ID --department N --address ADDRESS [--customer NAME]\n"
    "        [--phone TEL] [--mapref REF] [--payment TEXT] [--comment TEXT]\n"
    "        [--delivery KRONER] [--item \"QTY;TEXT;KRONER\"]...   (or --demo SEED)\n"
    "  message --company ID --department N [--text TEXT] [--order 1|2]\n"
    "        queue a message (and an order: 1 end the desk, 2 update it) for\n"
    "        the department's next reply\n"
    "\n"
    "exit status: 0 done, 1 database or network failure, 2 usage error\n";

int Usage(const QString &problem)
{
    if (!problem.isEmpty())
        std::fprintf(stderr, "krvserver: %s\n", qPrintable(problem));
    std::fputs(kUsage, stderr);
    return ExitUsage;
}

int Failure(const QString &problem)
{
    std::fprintf(stderr, "krvserver: %s\n", qPrintable(problem));
    return ExitFailure;
}

struct Options
{
    QMultiMap<QString, QString> Values;
    QString Problem;

    QString Value(const QString &name, const QString &fallback = {}) const
    {
        return Values.value(name, fallback);
    }
    bool Has(const QString &name) const { return Values.contains(name); }
};

// "--name value" pairs; every option takes a value.
Options ParseOptions(const QStringList &args, const QStringList &allowed)
{
    Options o;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (!a.startsWith(u"--"_s) || !allowed.contains(a.mid(2))) {
            o.Problem = u"unknown option "_s + a;
            return o;
        }
        if (i + 1 >= args.size()) {
            o.Problem = u"missing value for "_s + a;
            return o;
        }
        o.Values.insert(a.mid(2), args[++i]);
    }
    return o;
}

std::optional<int> Number(const QString &text, int min, int max)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < min || n > max)
        return std::nullopt;
    return n;
}

std::optional<qint64> Ore(const QString &kroner)
{
    bool ok = false;
    const double v = QString(kroner).replace(u',', u'.').toDouble(&ok);
    if (!ok || v < 0 || v > 1e9)
        return std::nullopt;
    return qRound64(v * 100);
}

int signalPipe = -1;

// SIGTERM and SIGINT end the event loop, so the workers finish the request
// in hand and close their databases before the process ends.
void StopOnSignals(QSocketNotifier *&notifier)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    signalPipe = fds[1];
    struct sigaction sa = {};
    sa.sa_handler = [](int) {
        const char c = 1;
        [[maybe_unused]] const auto n = ::write(signalPipe, &c, 1);
    };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
}

int Serve(const Options &o)
{
    const QString listen = o.Value(u"listen"_s, u"127.0.0.1:80"_s);
    const qsizetype colon = listen.lastIndexOf(u':');
    const std::optional<int> port =
        colon > 0 ? Number(listen.mid(colon + 1), 0, 65535) : std::nullopt;
    QHostAddress address;
    if (!port)
        return Usage(u"--listen wants HOST:PORT, e.g. 127.0.0.1:8080"_s);
    if (!address.setAddress(listen.left(colon))) {
        const QList<QHostAddress> found = QHostInfo::fromName(listen.left(colon)).addresses();
        if (found.isEmpty())
            return Failure(u"cannot resolve "_s + listen.left(colon));
        address = found.first();
    }
    ServiceOptions so;
    so.DbUrl = o.Value(u"db"_s);
    const std::optional<int> workers = Number(o.Value(u"workers"_s, u"4"_s), 1, 64);
    const std::optional<int> maxConn = Number(o.Value(u"max-connections"_s, u"512"_s), 1, 100000);
    const std::optional<int> idle = Number(o.Value(u"idle-timeout"_s, u"10"_s), 1, 3600);
    const std::optional<int> demo = Number(o.Value(u"demo-every"_s, u"0"_s), 0, 86400);
    if (!workers || !maxConn || !idle || !demo)
        return Usage(u"--workers, --max-connections, --idle-timeout and --demo-every want"
                     " positive whole numbers"_s);
    so.Workers = *workers;
    so.MaxConnections = *maxConn;
    so.IdleTimeoutMs = *idle * 1000;

    OrderService service(so);
    QString error;
    if (!service.Listen(address, quint16(*port), &error))
        return Failure(u"cannot serve on "_s + listen + u": "_s + error);

    std::unique_ptr<Storage> demoDb;
    QTimer demoTimer;
    if (*demo > 0) {
        try {
            demoDb = OpenStorage(so.DbUrl);
        } catch (const StorageError &e) {
            return Failure(QString::fromLocal8Bit(e.what()));
        }
        QObject::connect(&demoTimer, &QTimer::timeout, [&demoDb] {
            try {
                const std::optional<Department> d =
                    demoDb->FindDepartment(DemoCompanyId, DemoDepartmentNo);
                if (!d) {
                    std::fputs("krvserver: no demo department; run seed-demo first\n", stderr);
                    return;
                }
                const qint64 key =
                    demoDb->AddOrder(d->Key, DemoOrder(QRandomGenerator::global()->generate()),
                                     QDateTime::currentDateTime());
                std::printf("demo order %lld\n", static_cast<long long>(key));
                std::fflush(stdout);
            } catch (const StorageError &e) {
                std::fprintf(stderr, "krvserver: demo order: %s\n", e.what());
            }
        });
        demoTimer.start(*demo * 1000);
    }

    QSocketNotifier *stop = nullptr;
    StopOnSignals(stop);
    std::printf("listening on %s:%u\n", qPrintable(address.toString()), service.Port());
    std::fflush(stdout);
    const int status = QCoreApplication::exec();
    std::puts("stopped");
    return status == 0 ? ExitOk : ExitFailure;
}

std::optional<Department> Department(Storage &db, const Options &o, QString *problem)
{
    const std::optional<int> number = Number(o.Value(u"department"_s), 0, 1000000000);
    if (!o.Has(u"company"_s) || !number) {
        *problem = u"--company ID and --department N are needed"_s;
        return std::nullopt;
    }
    std::optional<server::Department> d = db.FindDepartment(o.Value(u"company"_s), *number);
    if (!d)
        *problem = u"no department "_s + o.Value(u"department"_s) + u" in company "_s +
                   o.Value(u"company"_s);
    return d;
}

int Run(const QString &command, const Options &o)
{
    std::unique_ptr<Storage> db = OpenStorage(o.Value(u"db"_s));
    if (command == u"seed-demo"_s) {
        if (SeedDemo(*db, QDateTime::currentDateTime()))
            std::puts("demo data created: company 1001, department 1, password DEMO");
        else
            std::puts("demo data already present");
        return ExitOk;
    }
    if (command == u"add-department"_s) {
        const std::optional<int> number = Number(o.Value(u"number"_s), 0, 1000000000);
        if (!o.Has(u"company"_s) || !number || !o.Has(u"name"_s) || !o.Has(u"password"_s))
            return Usage(u"add-department needs --company, --number, --name and --password"_s);
        if (db->FindDepartment(o.Value(u"company"_s), *number))
            return Failure(u"department exists already"_s);
        if (o.Has(u"company-name"_s))
            db->AddCompany(o.Value(u"company"_s), o.Value(u"company-name"_s));
        const qint64 key = db->AddDepartment(o.Value(u"company"_s), *number, o.Value(u"name"_s),
                                             o.Value(u"password"_s), o.Value(u"cancel-password"_s));
        std::printf("department key %lld\n", static_cast<long long>(key));
        return ExitOk;
    }
    QString problem;
    const std::optional<server::Department> d = Department(*db, o, &problem);
    if (!d)
        return o.Has(u"company"_s) && o.Has(u"department"_s) ? Failure(problem) : Usage(problem);
    if (command == u"add-employee"_s) {
        const std::optional<int> number = Number(o.Value(u"number"_s), 1, 1000000000);
        if (!number || !o.Has(u"name"_s))
            return Usage(u"add-employee needs --number (1 or more) and --name"_s);
        if (db->EmployeeByNumber(d->Key, *number))
            return Failure(u"employee number exists already"_s);
        const qint64 key =
            db->AddEmployee(d->Key, *number, o.Value(u"name"_s), o.Value(u"mobile"_s));
        std::printf("employee key %lld\n", static_cast<long long>(key));
        return ExitOk;
    }
    if (command == u"add-order"_s) {
        NewOrder order;
        if (o.Has(u"demo"_s)) {
            const std::optional<int> seed = Number(o.Value(u"demo"_s), 0, INT_MAX);
            if (!seed)
                return Usage(u"--demo wants a whole number"_s);
            order = DemoOrder(quint32(*seed));
        } else {
            if (!o.Has(u"address"_s))
                return Usage(u"add-order needs --address (or --demo SEED)"_s);
            order.Address = o.Value(u"address"_s);
            order.Customer = o.Value(u"customer"_s);
            order.Phone = o.Value(u"phone"_s);
            order.MapRef = o.Value(u"mapref"_s);
            order.Payment = o.Value(u"payment"_s, u"Kontant"_s);
            order.Comment = o.Value(u"comment"_s);
            const std::optional<qint64> delivery = Ore(o.Value(u"delivery"_s, u"0"_s));
            if (!delivery)
                return Usage(u"--delivery wants an amount in kroner"_s);
            order.DeliveryOre = *delivery;
            // QMultiMap gives the values newest first.
            QStringList items = o.Values.values(u"item"_s);
            std::reverse(items.begin(), items.end());
            for (const QString &item : items) {
                const QStringList parts = item.split(u';');
                const std::optional<int> qty =
                    parts.size() == 3 ? Number(parts[0], 1, 999) : std::nullopt;
                const std::optional<qint64> price =
                    parts.size() == 3 ? Ore(parts[2]) : std::nullopt;
                if (!qty || !price || parts[1].isEmpty())
                    return Usage(u"--item wants \"QTY;TEXT;KRONER\", e.g. \"2;Pizza;159\""_s);
                order.Items.push_back({*qty, parts[1], *price});
            }
        }
        const qint64 key = db->AddOrder(d->Key, order, QDateTime::currentDateTime());
        std::printf("order %lld\n", static_cast<long long>(key));
        return ExitOk;
    }
    if (command == u"message"_s) {
        Outgoing out;
        out.Message = o.Value(u"text"_s);
        if (o.Has(u"order"_s)) {
            const std::optional<int> order = Number(o.Value(u"order"_s), 1, 2);
            if (!order)
                return Usage(u"--order wants 1 (end the desk) or 2 (update it)"_s);
            out.Order = *order;
        }
        if (out.Message.isEmpty() && out.Order == 0)
            return Usage(u"message needs --text or --order"_s);
        db->QueueOutgoing(d->Key, out);
        std::puts("queued");
        return ExitOk;
    }
    return Usage(u"unknown command "_s + command);
}

} // namespace

int RunCli(const QStringList &args)
{
    if (args.isEmpty())
        return Usage({});
    const QString command = args.first();
    if (command == u"-h"_s || command == u"--help"_s || command == u"help"_s) {
        std::fputs(kUsage, stdout);
        return ExitOk;
    }
    static const QMap<QString, QStringList> allowed = {
        {u"serve"_s,
         {u"db"_s, u"listen"_s, u"demo-every"_s, u"workers"_s, u"max-connections"_s,
          u"idle-timeout"_s}},
        {u"seed-demo"_s, {u"db"_s}},
        {u"add-department"_s,
         {u"db"_s, u"company"_s, u"company-name"_s, u"number"_s, u"name"_s, u"password"_s,
          u"cancel-password"_s}},
        {u"add-employee"_s,
         {u"db"_s, u"company"_s, u"department"_s, u"number"_s, u"name"_s, u"mobile"_s}},
        {u"add-order"_s,
         {u"db"_s, u"company"_s, u"department"_s, u"address"_s, u"customer"_s, u"phone"_s,
          u"mapref"_s, u"payment"_s, u"comment"_s, u"delivery"_s, u"item"_s, u"demo"_s}},
        {u"message"_s, {u"db"_s, u"company"_s, u"department"_s, u"text"_s, u"order"_s}},
    };
    if (!allowed.contains(command))
        return Usage(u"unknown command "_s + command);
    const Options o = ParseOptions(args.mid(1), allowed.value(command));
    if (!o.Problem.isEmpty())
        return Usage(o.Problem);
    if (o.Value(u"db"_s).isEmpty())
        return Usage(u"--db is needed (a SQLite file or a postgresql:// URL)"_s);
    try {
        if (command == u"serve"_s)
            return Serve(o);
        return Run(command, o);
    } catch (const StorageError &e) {
        return Failure(QString::fromLocal8Bit(e.what()));
    }
}

} // namespace server
