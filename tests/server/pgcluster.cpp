/*
 * Builds, runs and tears down a private PostgreSQL cluster for tests, and hands out fresh
 * databases on it. BinDir and SkipReason find the server tools. Start runs initdb, appends
 * settings to postgresql.conf and starts the server through pg_ctl, trying a new port when the
 * chosen one was taken. Every tool goes through Run, which strips PG* variables and, as root, runs
 * the tool as the postgres account. Restart, ShutDown and StartAgain share PgCtl, Freeze and Thaw
 * signal the postmaster and its children through /proc, and FreshPgDatabase keeps one cluster per
 * process in a file-level pointer that a Qt post routine deletes.
 */
#include "tests/server/pgcluster.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUuid>
#include <QVersionNumber>

#include <csignal>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace testsupport {

namespace {

// initdb and postgres refuse to run as root; as root the cluster belongs to
// the "postgres" account that the Debian package creates.
struct Account
{
    bool Root = false;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// Root comes from the effective user id. Uid and Gid stay 0 when getpwnam finds no "postgres"
// account, and SkipReason reads that as a reason to skip.
Account ClusterAccount()
{
    Account a;
    a.Root = ::geteuid() == 0;
    if (a.Root) {
        if (const passwd *pw = ::getpwnam("postgres")) {
            a.Uid = pw->pw_uid;
            a.Gid = pw->pw_gid;
        }
    }
    return a;
}

// Listening on port 0 makes the system pick a free port, which is then read back. The probe closes
// on return, so another process can take the port before postgres binds it; Start retries for that
// case. Gives 0 when listening fails.
int FreePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

QString PgCluster::BinDir()
{
    // A set KRV_PG_BIN decides alone: if it holds no initdb, the result is empty and the folder
    // search is not tried.
    const QString forced = qEnvironmentVariable("KRV_PG_BIN");
    if (!forced.isEmpty())
        return QFile::exists(forced + u"/initdb"_s) ? forced : QString();

    // Debian keeps the server binaries out of PATH, one folder per major version.
    QDir root(u"/usr/lib/postgresql"_s);
    QString best;
    QVersionNumber bestVersion;
    const QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Only folders holding both initdb and pg_ctl count, and the highest version among them wins.
    // For example, with complete folders "15" and "16", the result is /usr/lib/postgresql/16/bin;
    // the first complete folder is taken while best is still empty.
    for (const QString &v : versions) {
        const QString bin = root.filePath(v + u"/bin"_s);
        const QVersionNumber n = QVersionNumber::fromString(v);
        if (QFile::exists(bin + u"/initdb"_s) && QFile::exists(bin + u"/pg_ctl"_s) &&
            (best.isEmpty() || n > bestVersion)) {
            best = bin;
            bestVersion = n;
        }
    }
    if (!best.isEmpty())
        return best;
    // Without a version folder, PATH is searched. pg_ctl must be found there too, but the folder
    // returned is initdb's.
    const QString initdb = QStandardPaths::findExecutable(u"initdb"_s);
    if (!initdb.isEmpty() && !QStandardPaths::findExecutable(u"pg_ctl"_s).isEmpty())
        return QFileInfo(initdb).absolutePath();
    return {};
}

QString PgCluster::SkipReason()
{
    if (BinDir().isEmpty())
        return u"PostgreSQL server binaries (initdb, pg_ctl) are not installed: no "
               u"/usr/lib/postgresql/*/bin and none in PATH; install the postgresql package "
               u"(./krv does) or set KRV_PG_BIN"_s;
    // Root with a Uid still 0 means no "postgres" account was found, so no other account can own
    // the cluster.
    if (ClusterAccount().Root && ClusterAccount().Uid == 0)
        return u"running as root but there is no \"postgres\" account to own a test cluster"_s;
    return {};
}

PgCluster::~PgCluster()
{
    Stop();
}

bool PgCluster::Run(const QString &tool, const QStringList &args, int timeoutMs, QString *output)
{
    const Account account = ClusterAccount();
    // Merged channels put the tool's stderr into the output, so error texts carry its messages.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The cluster's owner must be able to stand in the working folder.
    p.setWorkingDirectory(m_dir->path());
    // A system-wide PGDATA or PGPORT must not steer the tools.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Every inherited variable starting with "PG" is removed, not only PGDATA and PGPORT.
    for (const QString &k : env.keys()) {
        if (k.startsWith(u"PG"_s))
            env.remove(k);
    }
    // The C locale keeps tool and server messages untranslated; the "could not bind" search in
    // Start depends on that.
    env.insert(u"LC_ALL"_s, u"C"_s);
    p.setProcessEnvironment(env);
    const QString program = m_bin + u'/' + tool;
    // As root, runuser starts the tool as postgres, and the tool's own arguments follow "--".
    if (account.Root)
        p.start(u"runuser"_s, QStringList{u"-u"_s, u"postgres"_s, u"--"_s, program} + args);
    else
        p.start(program, args);
    // The output is read whether or not the tool finished, so a timeout message still shows what
    // the tool had written.
    const bool finished = p.waitForFinished(timeoutMs);
    const QString out = QString::fromLocal8Bit(p.readAll());
    if (output)
        *output = out;
    // After a timeout the tool is killed and given two seconds to end before the QProcess is
    // destroyed.
    if (!finished) {
        p.kill();
        p.waitForFinished(2000);
        m_error = tool + u" did not finish in time: "_s + out;
        return false;
    }
    // A crash and a nonzero exit code both count as failure, and the error text includes the exit
    // code.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = tool + u" failed (" + QString::number(p.exitCode()) + u"): " + out;
        return false;
    }
    return true;
}

bool PgCluster::Start()
{
    // Calling Start on a running cluster does nothing more and succeeds.
    if (m_running)
        return true;
    m_error.clear();
    const QString skip = SkipReason();
    if (!skip.isEmpty()) {
        m_error = skip;
        return false;
    }
    if (!QSqlDatabase::isDriverAvailable(u"QPSQL"_s)) {
        m_error = u"the Qt PostgreSQL driver QPSQL is missing (Debian: libqt6sql6-psql)"_s;
        return false;
    }
    // m_bin and m_dir are set only in Start, and Run uses both. Run therefore needs Start to have
    // reached this point first.
    m_bin = BinDir();
    // Short path: the unix socket's path has to fit in about 100 bytes.
    m_dir = std::make_unique<QTemporaryDir>(u"/tmp/krvpg-XXXXXX"_s);
    if (!m_dir->isValid()) {
        m_error = u"no temporary folder: "_s + m_dir->errorString();
        return false;
    }
    const Account account = ClusterAccount();
    // As root, the temp folder is handed to postgres so that initdb, running as that account, can
    // create data inside it.
    if (account.Root &&
        ::chown(QFile::encodeName(m_dir->path()).constData(), account.Uid, account.Gid) != 0) {
        m_error = u"cannot hand the temporary folder to the postgres account"_s;
        return false;
    }

    const QString data = m_dir->filePath(u"data"_s);
    // initdb makes krv the superuser with trust authentication, so Url and CreateDatabase connect
    // as krv without a password.
    if (!Run(u"initdb"_s,
             {u"-D"_s, data, u"-U"_s, u"krv"_s, u"-A"_s, u"trust"_s, u"-E"_s, u"UTF8"_s,
              u"--locale=C"_s, u"--no-sync"_s, u"--no-instructions"_s},
             60000, nullptr))
        return false;

    // Our settings go last in postgresql.conf, so they win. Durability of
    // the cluster itself is not under test (only the server process is ever
    // killed), so the cluster skips fsync.
    const QString conf = data + u"/postgresql.conf"_s;
    // There are at most three tries. Each one appends a new settings block to the same file, and
    // the later lines win, so the newest port is the one used.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = FreePort();
        QFile f(conf);
        if (!f.open(QIODevice::Append | QIODevice::Text)) {
            m_error = u"cannot write "_s + conf;
            return false;
        }
        const QString settings = u"\nlisten_addresses = '127.0.0.1'\nport = "_s +
                                 QString::number(m_port) + u"\nunix_socket_directories = '"_s +
                                 m_dir->path() +
                                 u"'\nfsync = off\nsynchronous_commit = off\n"
                                 u"full_page_writes = off\nshared_buffers = 16MB\n"
                                 u"max_connections = 60\n"_s;
        f.write(settings.toUtf8());
        f.close();
        QString out;
        // pg_ctl -w waits up to 30 s for the server to accept connections; Run's 40 s limit leaves
        // room for that wait.
        if (Run(u"pg_ctl"_s,
                {u"-D"_s, data, u"-l"_s, m_dir->filePath(u"server.log"_s), u"-w"_s, u"-t"_s,
                 u"30"_s, u"start"_s},
                40000, &out)) {
            m_running = true;
            return true;
        }
        // Someone took the port between our probe and the start: try another.
        QFile log(m_dir->filePath(u"server.log"_s));
        // Only a bind failure in the log justifies another port. Any other failure, or a log that
        // cannot be read, ends the loop at once.
        if (!log.open(QIODevice::ReadOnly) || !log.readAll().contains("could not bind"))
            break;
    }
    // The last 2000 bytes of the server log are added to the error Run already set.
    QFile log(m_dir->filePath(u"server.log"_s));
    if (log.open(QIODevice::ReadOnly))
        m_error += u"\nserver log:\n"_s + QString::fromLocal8Bit(log.readAll().right(2000));
    return false;
}

void PgCluster::Stop()
{
    // A stopped (SIGSTOP) server cannot act on pg_ctl's stop, so the cluster is let go on first.
    if (m_running) {
        // A test that failed while the cluster was frozen leaves it so.
        Thaw();
        Run(u"pg_ctl"_s,
            {u"-D"_s, m_dir->filePath(u"data"_s), u"-m"_s, u"immediate"_s, u"-w"_s, u"stop"_s},
            30000, nullptr);
        m_running = false;
    }
    // Resetting the QTemporaryDir deletes the data folder, even when the cluster was not running.
    // After that, PgCtl reports that the cluster was never started.
    m_dir.reset();
}

bool PgCluster::PgCtl(const QString &action)
{
    // The data folder exists only after Start and until Stop.
    if (!m_dir) {
        m_error = u"the cluster was never started"_s;
        return false;
    }
    QStringList args{u"-D"_s, m_dir->filePath(u"data"_s), u"-w"_s, u"-t"_s, u"30"_s};
    // Every action except start gets a fast shutdown mode. Every action except stop gets -l, so a
    // restarted server keeps logging to the same file.
    if (action != u"start")
        args << u"-m"_s << u"fast"_s;
    if (action != u"stop")
        args << u"-l"_s << m_dir->filePath(u"server.log"_s);
    args << action;
    const bool ok = Run(u"pg_ctl"_s, args, 40000, nullptr);
    // After success, m_running is true for start and restart and false for stop. A failure leaves
    // m_running as it was.
    m_running = ok ? action != u"stop" : m_running;
    return ok;
}

bool PgCluster::Restart()
{
    return PgCtl(u"restart"_s);
}

bool PgCluster::ShutDown()
{
    return PgCtl(u"stop"_s);
}

bool PgCluster::StartAgain()
{
    return PgCtl(u"start"_s);
}

// The postmaster (first line of postmaster.pid) and every process whose
// parent it is: the backends, the checkpointer, the writers.
bool PgCluster::Signal(int signal)
{
    // Without a folder the path is empty and open fails, which is reported as not running.
    QFile pidFile(m_dir ? m_dir->filePath(u"data/postmaster.pid"_s) : QString());
    if (!pidFile.open(QIODevice::ReadOnly)) {
        m_error = u"no postmaster.pid: the cluster is not running"_s;
        return false;
    }
    const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
    if (postmaster <= 0) {
        m_error = u"postmaster.pid holds no process id"_s;
        return false;
    }
    QList<qint64> pids{postmaster};
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Every numeric /proc entry is checked; a process whose parent is the postmaster joins the
    // list.
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(u"/proc/"_s + entry + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, not ")".
        const QByteArray line = stat.readAll();
        // Everything after the last ") " is split on blanks, so after[0] is the state and after[1]
        // the parent pid. For example, "123 (postgres: krv) S 100 ..." gives ["S", "100", ...].
        const QList<QByteArray> after = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after.at(1).toLongLong() == postmaster)
            pids << pid;
    }
    for (const qint64 pid : pids) {
        // Only a failure to signal the postmaster counts as an error. A child may have ended
        // between the scan and the kill.
        if (::kill(pid_t(pid), signal) != 0 && pid == postmaster) {
            m_error = u"cannot signal the postmaster"_s;
            return false;
        }
    }
    return true;
}

bool PgCluster::Freeze()
{
    return Signal(SIGSTOP);
}

bool PgCluster::Thaw()
{
    return Signal(SIGCONT);
}

QString PgCluster::SocketDir() const
{
    return m_dir ? m_dir->path() : QString();
}

QString PgCluster::Url(const QString &database) const
{
    // The URL has no password, which the trust authentication from initdb allows.
    return u"postgresql://krv@127.0.0.1:"_s + QString::number(m_port) + u'/' + database;
}

QString PgCluster::CreateDatabase(const QString &name)
{
    if (!m_running) {
        m_error = u"the cluster is not running"_s;
        return {};
    }
    // A fresh UUID gives each call its own name in Qt's connection registry, so repeated calls do
    // not clash.
    const QString connection = u"krvpg-admin-"_s + QUuid::createUuid().toString(QUuid::Id128);
    bool ok = false;
    {
        // db lives in an inner block so that no QSqlDatabase handle remains when removeDatabase
        // runs after it.
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, connection);
        db.setHostName(u"127.0.0.1"_s);
        db.setPort(m_port);
        db.setUserName(u"krv"_s);
        // The database named "postgres", which initdb creates, serves as the place to connect
        // before the new database exists.
        db.setDatabaseName(u"postgres"_s);
        if (!db.open()) {
            m_error = u"cannot connect to the test cluster: "_s + db.lastError().text();
        } else {
            QSqlQuery q(db);
            // The name is ours, never from outside; quoting keeps capitals.
            ok = q.exec(u"CREATE DATABASE \""_s + name + u"\" ENCODING 'UTF8'"_s);
            if (!ok)
                m_error = u"CREATE DATABASE failed: "_s + q.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    // A URL comes back only when CREATE DATABASE succeeded; otherwise m_error explains why.
    return ok ? Url(name) : QString();
}

namespace {
// The one cluster of the process, and the number of databases made on it so far.
PgCluster *Shared = nullptr;
int SharedCount = 0;
} // namespace

QString FreshPgDatabase(const QString &hint, QString *why)
{
    // A set KRV_TEST_PG_URL is returned unchanged on every call, so all callers share that one
    // database.
    const QString given = qEnvironmentVariable("KRV_TEST_PG_URL");
    if (!given.isEmpty())
        return given;
    const QString skip = PgCluster::SkipReason();
    if (!skip.isEmpty()) {
        *why = skip;
        return {};
    }
    // The cluster is created on first use, and its deletion is registered at the same time.
    if (!Shared) {
        Shared = new PgCluster;
        // Stopped before the process ends, also when a test case fails.
        qAddPostRoutine([] {
            delete Shared;
            Shared = nullptr;
        });
    }
    // A cluster that is not running, for example after a failed start, gets another Start here.
    if (!Shared->Running() && !Shared->Start()) {
        *why = Shared->Error();
        return {};
    }
    QString name;
    // Only ASCII letters and digits are kept, in lower case.
    for (const QChar c : hint) {
        if (c.isLetterOrNumber() && c.unicode() < 128)
            name += c.toLower();
    }
    // The counter keeps names unique. For example, hint "Protocol" on the third call gives
    // "t3_protocol". The 40-character cap keeps the name well under PostgreSQL's 63-byte
    // identifier limit.
    name = u"t"_s + QString::number(++SharedCount) + u'_' + name.left(40);
    const QString url = Shared->CreateDatabase(name);
    if (url.isEmpty())
        *why = Shared->Error();
    return url;
}

} // namespace testsupport
