#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A throwaway PostgreSQL cluster for tests: its own data directory in a temp
// folder, listening on 127.0.0.1 at a free port with its unix socket beside
// the data, and removed again when the object goes. It never touches a
// system cluster, so it works where the package is installed but its service
// is not running.
namespace testsupport {

class PgCluster
{
public:
    PgCluster() = default;
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // The folder with initdb, pg_ctl and postgres; empty when PostgreSQL is
    // not installed. KRV_PG_BIN overrides the search.
    static QString BinDir();
    // Why PostgreSQL tests cannot run here, or empty when they can: the
    // binaries are missing. A missing Qt driver is not a reason to skip: the
    // build's packages include it, so its absence is a fault to report.
    static QString SkipReason();

    // initdb and start; false with Error() set when that fails.
    bool Start();
    // Fast stop and removal of the data; also done by the destructor.
    void Stop();
    bool Running() const { return m_running; }
    QString Error() const { return m_error; }

    // The database server going away under its clients, as an operator or
    // a fault does it; each false with Error() set when it did not work.
    // Restart: a fast shutdown (every connection ended) and a start, back
    // when it accepts connections again.
    bool Restart();
    // ShutDown and StartAgain: a fast shutdown, and a start on the same port.
    bool ShutDown();
    bool StartAgain();
    // Every process of the cluster stopped (SIGSTOP) and let go on
    // (SIGCONT): a database that hangs with its connections open.
    bool Freeze();
    bool Thaw();

    // Creates an empty database and gives its "postgresql://" URL, or an
    // empty text with Error() set.
    QString CreateDatabase(const QString &name);
    QString Url(const QString &database) const;
    int Port() const { return m_port; }
    QString SocketDir() const;

private:
    bool Run(const QString &tool, const QStringList &args, int timeoutMs, QString *output);
    bool PgCtl(const QString &action);
    bool Signal(int signal);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_bin;
    QString m_error;
    int m_port = 0;
    bool m_running = false;
};

// One cluster shared by all test cases of a process, started on first use
// and stopped at exit. With KRV_TEST_PG_URL set, that database is used and no
// cluster is started. Gives the URL of a fresh database per call (named from
// hint), or an empty text with *why set: the skip reason or the error.
QString FreshPgDatabase(const QString &hint, QString *why);

} // namespace testsupport
