#include "server/cli.h"

#include "server/config.h"
#include "server/log.h"
#include "server/net/metrics.h"
#include "server/net/service.h"
#include "server/store/backup.h"
#include "server/store/demo.h"
#include "server/store/storage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace server {

namespace {

// A command run by hand or from a script gives up on a database that does
// not answer, with exit status 1, instead of hanging.
constexpr qint64 kCommandWithinMs = 20000;

// One sub-command: its options are both what the parser accepts and what
// the usage text lists.
struct CommandSpec
{
    QString Name;
    QString Summary; // lines under the command's name
    QList<QCommandLineOption> Options;
};

QCommandLineOption Value(const QString &name, const QString &valueName, const QString &description)
{
    return QCommandLineOption(name, description, valueName);
}

const QList<CommandSpec> &Commands()
{
    static const QCommandLineOption db =
        Value(u"db"_s, u"DATABASE"_s, u"a SQLite file or a postgresql:// URL (needed)"_s);
    static const QCommandLineOption company = Value(u"company"_s, u"ID"_s, u"company id"_s);
    static const QCommandLineOption department =
        Value(u"department"_s, u"N"_s, u"department number"_s);
    static const QCommandLineOption config =
        Value(u"config"_s, u"FILE"_s,
              u"settings file (/etc/krvserver/krvserver.conf); options override it"_s);
    static const QList<CommandSpec> commands = {
        {u"serve"_s,
         u"serve desks; prints \"listening on HOST:PORT\""_s,
         {db, config,
          Value(u"listen"_s, u"HOST:PORT"_s,
                u"where desks connect (default 127.0.0.1:80; port 0 picks a free one)"_s),
          Value(u"demo-every"_s, u"SECONDS"_s, u"also add a demo order this often"_s),
          Value(u"metrics"_s, u"HOST:PORT"_s,
                u"Prometheus figures at /metrics and /healthz there (default: off)"_s),
          Value(u"workers"_s, u"N"_s, u"worker threads (default: one per core, 2 to 4)"_s),
          Value(u"max-connections"_s, u"N"_s, u"open connections at most (default 512)"_s),
          Value(u"idle-timeout"_s, u"SECONDS"_s,
                u"a stalled connection is cut off after this (default 10)"_s),
          Value(u"request-timeout"_s, u"SECONDS"_s,
                u"a connection must have sent its request by then (default 2)"_s),
          Value(u"max-per-address"_s, u"N"_s,
                u"open connections of one client address at most (default 64)"_s),
          Value(u"max-per-network"_s, u"N"_s,
                u"open connections of one /24 (IPv4) or /64 (IPv6) at most (default 128, or twice"
                " --max-per-address when that is more)"_s),
          QCommandLineOption(u"quiet"_s, u"log warnings and errors only"_s),
          QCommandLineOption(u"verbose"_s, u"log debug detail too"_s)}},
        {u"seed-demo"_s,
         u"company 1001, department 1 (password DEMO, cancellation password ANNULER),\n"
         "employees 1-5 and a day of orders; nothing when present"_s,
         {db, config}},
        {u"add-department"_s,
         u"a department (and its company when new)"_s,
         {db, config, company, Value(u"company-name"_s, u"NAME"_s, u"the company's name"_s),
          Value(u"number"_s, u"N"_s, u"department number (needed)"_s),
          Value(u"name"_s, u"NAME"_s, u"department name (needed)"_s),
          Value(u"password"_s, u"PW"_s, u"the desks' login password (needed)"_s),
          Value(u"cancel-password"_s, u"PW"_s,
                u"the password for cancelling orders (none: no cancelling)"_s)}},
        {u"add-employee"_s,
         u"an employee (driver) of a department"_s,
         {db, config, company, department,
          Value(u"number"_s, u"N"_s, u"employee number, 1 or more"_s),
          Value(u"name"_s, u"NAME"_s, u"the employee's name"_s),
          Value(u"mobile"_s, u"TEL"_s, u"mobile number"_s)}},
        {u"add-order"_s,
         u"an order for a department"_s,
         {db, config, company, department, Value(u"address"_s, u"ADDRESS"_s, u"delivery address"_s),
          Value(u"customer"_s, u"NAME"_s, u"customer"_s),
          Value(u"phone"_s, u"TEL"_s, u"customer's phone"_s),
          Value(u"mapref"_s, u"REF"_s, u"map reference"_s),
          Value(u"payment"_s, u"TEXT"_s, u"payment (default Kontant)"_s),
          Value(u"comment"_s, u"TEXT"_s, u"comment"_s),
          Value(u"delivery"_s, u"KRONER"_s, u"delivery charge"_s),
          Value(u"item"_s, u"QTY;TEXT;KRONER"_s, u"an order line; repeat for more"_s),
          Value(u"demo"_s, u"SEED"_s, u"a made-up order instead of the values above"_s)}},
        {u"backup"_s,
         u"a consistent copy of a SQLite database while servers go on writing to it;\n"
         "for PostgreSQL it prints the pg_dump command to run"_s,
         {db, config,
          Value(u"to"_s, u"FILE"_s, u"the copy (needed; replaced whole when there)"_s)}},
        {u"check"_s,
         u"verifies a database without changing it: integrity, foreign keys, schema\n"
         "version; exit status 1 when something is wrong"_s,
         {db, config}},
        {u"message"_s,
         u"queue a message (and an order: 1 end the desk, 2 update it) for the\n"
         "department's next reply"_s,
         {db, config, company, department, Value(u"text"_s, u"TEXT"_s, u"the message"_s),
          Value(u"order"_s, u"1|2"_s, u"1 end the desk, 2 update it"_s)}},
    };
    return commands;
}

const CommandSpec *FindCommand(const QString &name)
{
    for (const CommandSpec &c : Commands()) {
        if (c.Name == name)
            return &c;
    }
    return nullptr;
}

QString UsageText()
{
    QString text = u"usage: krvserver COMMAND --db DATABASE [options]\n"
                   "\n"
                   "DATABASE is a SQLite file (created when missing) or a PostgreSQL URL\n"
                   "postgresql://user:password@host:port/dbname. The schema is created and\n"
                   "migrated automatically.\n"
                   "\n"
                   "commands:\n"_s;
    for (const CommandSpec &c : Commands()) {
        text += u"  "_s + c.Name + u'\n';
        for (const QString &line : c.Summary.split(u'\n'))
            text += u"      "_s + line + u'\n';
        for (const QCommandLineOption &o : c.Options) {
            QString left = u"--"_s + o.names().first();
            if (!o.valueName().isEmpty())
                left += u' ' + o.valueName();
            text += u"        "_s + left.leftJustified(26) + u' ' + o.description() + u'\n';
        }
    }
    text += u"\nexit status: 0 done, 1 database or network failure, 2 usage error\n"_s;
    return text;
}

int Usage(const QString &problem)
{
    if (!problem.isEmpty())
        std::fprintf(stderr, "krvserver: %s\n", qPrintable(problem));
    std::fputs(qPrintable(UsageText()), stderr);
    return ExitUsage;
}

int Failure(const QString &problem)
{
    qCCritical(lcServer).noquote() << problem;
    return ExitFailure;
}

// The parsed options of one command.
struct Options
{
    std::shared_ptr<QCommandLineParser> Parser;
    QString Problem;
    // From --config FILE: what the command line leaves unset.
    QHash<QString, QString> Config;

    QString Value(const QString &name, const QString &fallback = {}) const
    {
        return Parser->isSet(name) ? Parser->value(name) : Config.value(name, fallback);
    }
    QStringList Values(const QString &name) const { return Parser->values(name); }
    bool Has(const QString &name) const
    {
        return Parser->isSet(name) || (Config.contains(name) && Config.value(name) != u"no"_s);
    }
};

// The settings file holds the serve options; a command takes the ones it
// has and leaves the others, so one file serves serve, backup and check.
QString LoadConfig(const CommandSpec &command, Options &o)
{
    QSet<QString> known, switches;
    for (const CommandSpec &c : Commands()) {
        if (c.Name != u"serve"_s)
            continue;
        for (const QCommandLineOption &opt : c.Options) {
            known.insert(opt.names().first());
            if (opt.valueName().isEmpty())
                switches.insert(opt.names().first());
        }
    }
    known.remove(u"config"_s);
    ConfigFile file = ReadConfigFile(o.Parser->value(u"config"_s), known, switches);
    if (!file.Problem.isEmpty())
        return file.Problem;
    for (const QCommandLineOption &opt : command.Options) {
        const QString name = opt.names().first();
        if (file.Values.contains(name))
            o.Config.insert(name, file.Values.value(name));
    }
    // --quiet or --verbose given replaces the file's choice of either.
    if (o.Config.contains(u"quiet"_s) || o.Config.contains(u"verbose"_s)) {
        if (o.Parser->isSet(u"quiet"_s) || o.Parser->isSet(u"verbose"_s)) {
            o.Config.remove(u"quiet"_s);
            o.Config.remove(u"verbose"_s);
        }
    }
    return {};
}

Options ParseOptions(const CommandSpec &command, const QStringList &args)
{
    Options o;
    o.Parser = std::make_shared<QCommandLineParser>();
    QCommandLineParser &p = *o.Parser;
    p.addOptions(command.Options);
    // The parser's own text for a trailing option lacks the option's
    // dashes; the usage test and scripts look for this wording.
    if (!args.isEmpty() && args.last().startsWith(u"--"_s)) {
        for (const QCommandLineOption &opt : command.Options) {
            if (!opt.valueName().isEmpty() && u"--"_s + opt.names().first() == args.last()) {
                o.Problem = u"missing value for "_s + args.last();
                return o;
            }
        }
    }
    if (!p.parse(QStringList{u"krvserver"_s} + args)) {
        const QStringList unknown = p.unknownOptionNames();
        o.Problem = unknown.isEmpty() ? p.errorText() : u"unknown option --"_s + unknown.first();
        return o;
    }
    if (!p.positionalArguments().isEmpty())
        o.Problem = u"unexpected argument "_s + p.positionalArguments().first();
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
    // "nan" and "inf" read as numbers, and no comparison below catches NaN.
    if (!ok || !std::isfinite(v) || v < 0 || v * 100 > double(MaxAmountOre))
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

// HOST:PORT, the host a name or an address; problem says which of the two
// failed: ExitUsage for the form, ExitFailure for a name that resolves to
// nothing.
std::optional<std::pair<QHostAddress, quint16>> HostPort(const QString &option, const QString &text,
                                                         int *failure, QString *problem)
{
    const qsizetype colon = text.lastIndexOf(u':');
    const std::optional<int> port =
        colon > 0 ? Number(text.mid(colon + 1), 0, 65535) : std::nullopt;
    if (!port) {
        *failure = ExitUsage;
        *problem = u"--"_s + option + u" wants HOST:PORT, e.g. 127.0.0.1:8080"_s;
        return std::nullopt;
    }
    QHostAddress address;
    if (!address.setAddress(text.left(colon))) {
        const QList<QHostAddress> found = QHostInfo::fromName(text.left(colon)).addresses();
        if (found.isEmpty()) {
            *failure = ExitFailure;
            *problem = u"cannot resolve "_s + text.left(colon);
            return std::nullopt;
        }
        address = found.first();
    }
    return std::pair{address, quint16(*port)};
}

int Serve(const Options &o)
{
    if (o.Has(u"quiet"_s) && o.Has(u"verbose"_s))
        return Usage(u"--quiet and --verbose exclude each other"_s);
    SetUpLogging(o.Has(u"quiet"_s)     ? Verbosity::Quiet
                 : o.Has(u"verbose"_s) ? Verbosity::Verbose
                                       : Verbosity::Normal,
                 true);
    const QString listen = o.Value(u"listen"_s, u"127.0.0.1:80"_s);
    int failure = ExitOk;
    QString problem;
    const auto where = HostPort(u"listen"_s, listen, &failure, &problem);
    if (!where)
        return failure == ExitUsage ? Usage(problem) : Failure(problem);
    const QHostAddress address = where->first;
    std::optional<std::pair<QHostAddress, quint16>> metricsAt;
    if (o.Has(u"metrics"_s)) {
        metricsAt = HostPort(u"metrics"_s, o.Value(u"metrics"_s), &failure, &problem);
        if (!metricsAt)
            return failure == ExitUsage ? Usage(problem) : Failure(problem);
    }
    ServiceOptions so;
    so.DbUrl = o.Value(u"db"_s);
    const std::optional<int> workers =
        Number(o.Value(u"workers"_s, QString::number(DefaultWorkers())), 1, 64);
    const std::optional<int> maxConn = Number(o.Value(u"max-connections"_s, u"512"_s), 1, 100000);
    const std::optional<int> idle = Number(o.Value(u"idle-timeout"_s, u"10"_s), 1, 3600);
    const std::optional<int> demo = Number(o.Value(u"demo-every"_s, u"0"_s), 0, 86400);
    const std::optional<int> request = Number(o.Value(u"request-timeout"_s, u"2"_s), 1, 3600);
    const std::optional<int> perAddress = Number(o.Value(u"max-per-address"_s, u"64"_s), 1, 100000);
    // A network takes more than one of its addresses, whatever that allows.
    const std::optional<int> perNetwork =
        Number(o.Value(u"max-per-network"_s,
                       QString::number(qBound(128, perAddress.value_or(0) * 2, 100000))),
               1, 100000);
    if (!workers || !maxConn || !idle || !demo || !request || !perAddress || !perNetwork)
        return Usage(u"--workers, --max-connections, --idle-timeout, --request-timeout,"
                     " --max-per-address, --max-per-network and --demo-every want positive"
                     " whole numbers"_s);
    so.Workers = *workers;
    so.MaxConnections = *maxConn;
    so.IdleTimeoutMs = *idle * 1000;
    so.RequestTimeoutMs = *request * 1000;
    so.MaxPerAddress = *perAddress;
    so.MaxPerNetwork = *perNetwork;

    // Counting starts before the first desk connects, so the open
    // connections add up.
    MetricsServer metricsServer(so.DbUrl);
    QString error;
    if (metricsAt) {
        if (!metricsServer.Listen(metricsAt->first, metricsAt->second, &error))
            return Failure(u"cannot serve the metrics on "_s + o.Value(u"metrics"_s) + u": "_s +
                           error);
        std::printf("metrics on %s:%u\n", qPrintable(metricsAt->first.toString()),
                    metricsServer.Port());
    }
    OrderService service(so);
    if (!service.Listen(address, where->second, &error))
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
            // On the main thread, which stops serving signals while it waits.
            demoDb->BeginRequest(SteadyNowMs() + kCommandWithinMs);
            const auto end = qScopeGuard([&demoDb] { demoDb->EndRequest(); });
            try {
                const std::optional<Department> d =
                    demoDb->FindDepartment(DemoCompanyId, DemoDepartmentNo);
                if (!d) {
                    qCWarning(lcServer) << "no demo department; run seed-demo first";
                    return;
                }
                const qint64 key =
                    demoDb->AddOrder(d->Key, DemoOrder(QRandomGenerator::global()->generate()),
                                     QDateTime::currentDateTime());
                qCInfo(lcServer) << "demo order" << key;
            } catch (const StorageError &e) {
                qCWarning(lcServer) << "demo order:" << e.what();
            }
        });
        demoTimer.start(*demo * 1000);
    }

    QSocketNotifier *stop = nullptr;
    StopOnSignals(stop);
    std::printf("listening on %s:%u\n", qPrintable(address.toString()), service.Port());
    std::fflush(stdout);
    const int status = QCoreApplication::exec();
    qCInfo(lcServer) << "stopped";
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

int Backup(const Options &o)
{
    const QString db = o.Value(u"db"_s);
    const QString to = o.Value(u"to"_s);
    if (to.isEmpty())
        return Usage(u"backup needs --to FILE"_s);
    if (IsPostgresDatabase(db)) {
        // Not done is not success: a script that runs this nightly must not
        // believe it has a backup.
        std::fputs("krvserver: a PostgreSQL database is backed up with pg_dump; run:\n", stderr);
        std::printf("%s\n", qPrintable(PgDumpCommand(db, to)));
        return ExitUsage;
    }
    QString error;
    if (!BackupSqlite(db, to, &error))
        return Failure(error);
    std::printf("backup written to %s\n", qPrintable(to));
    return ExitOk;
}

int Check(const Options &o)
{
    const CheckResult result = CheckDatabase(o.Value(u"db"_s), SchemaVersion());
    for (const QString &line : result.Lines)
        std::printf("%s\n", qPrintable(line));
    std::puts(result.Ok ? "ok" : "damaged or not usable");
    return result.Ok ? ExitOk : ExitFailure;
}

int Run(const QString &command, const Options &o)
{
    std::unique_ptr<Storage> db = OpenStorage(o.Value(u"db"_s));
    db->BeginRequest(SteadyNowMs() + kCommandWithinMs);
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
                return Usage(u"--delivery wants an amount in kroner, 0 to "_s +
                             QString::number(MaxAmountOre / 100));
            order.DeliveryOre = *delivery;
            for (const QString &item : o.Values(u"item"_s)) {
                const QStringList parts = item.split(u';');
                const std::optional<int> qty =
                    parts.size() == 3 ? Number(parts[0], 1, 999) : std::nullopt;
                const std::optional<qint64> price =
                    parts.size() == 3 ? Ore(parts[2]) : std::nullopt;
                if (!qty || !price || parts[1].isEmpty())
                    return Usage(u"--item wants \"QTY;TEXT;KRONER\", e.g. \"2;Pizza;159\","
                                 " a price from 0 to "_s +
                                 QString::number(MaxAmountOre / 100) + u" kroner"_s);
                order.Items.push_back({*qty, parts[1], *price});
            }
            if (const QString amounts = AmountProblem(order); !amounts.isEmpty())
                return Usage(amounts);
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
    SetUpLogging(Verbosity::Normal, false);
    if (args.isEmpty())
        return Usage({});
    const QString command = args.first();
    if (command == u"-h"_s || command == u"--help"_s || command == u"help"_s) {
        std::fputs(qPrintable(UsageText()), stdout);
        return ExitOk;
    }
    const CommandSpec *spec = FindCommand(command);
    if (!spec)
        return Usage(u"unknown command "_s + command);
    Options o = ParseOptions(*spec, args.mid(1));
    if (!o.Problem.isEmpty())
        return Usage(o.Problem);
    if (o.Has(u"config"_s)) {
        const QString problem = LoadConfig(*spec, o);
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "krvserver: %s\n", qPrintable(problem));
            return ExitUsage;
        }
    }
    if (o.Value(u"db"_s).isEmpty())
        return Usage(u"--db is needed (a SQLite file or a postgresql:// URL)"_s);
    try {
        if (command == u"serve"_s)
            return Serve(o);
        if (command == u"backup"_s)
            return Backup(o);
        if (command == u"check"_s)
            return Check(o);
        return Run(command, o);
    } catch (const StorageError &e) {
        return Failure(QString::fromLocal8Bit(e.what()));
    }
}

} // namespace server
