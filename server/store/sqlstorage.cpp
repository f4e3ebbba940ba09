#include "server/log.h"
#include "server/net/metrics.h"
#include "server/store/sqlinternal.h"
#include "server/store/storage.h"

#include <QAtomicInteger>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <libpq-fe.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <thread>

using namespace Qt::StringLiterals;

namespace server {

namespace {

bool IsPostgresUrl(const QString &url)
{
    return url.startsWith(u"postgresql://"_s) || url.startsWith(u"postgres://"_s);
}

constexpr int kMigrationLockWaitMs = 300000;
// PostgreSQL's own limits, so that a request is answered well inside the
// desk's 15 s when the database is slow or does not answer a connection:
// libpq's connect_timeout (whole seconds, 2 at least) and the longest
// statement the server runs for a request.
constexpr int kConnectTimeoutS = 3;
constexpr int kStatementTimeoutMs = 5000;
// After a failed attempt to open the connection again, requests fail at once
// for this long instead of each waiting for its own attempt.
constexpr qint64 kReopenPauseMs = 3000;
// Statements slower than this are logged, once per statement.
constexpr qint64 kSlowStatementMs = 1000;
// While the database stays away, one line this often.
constexpr qint64 kOutageLineMs = 60000;

QAtomicInteger<int> connectionCounter;

qint64 Secs(const QDateTime &t)
{
    return t.toSecsSinceEpoch();
}
QDateTime FromSecs(const QVariant &v)
{
    if (v.isNull())
        return {};
    // Kept in UTC: reading back the seconds of a local time costs a mktime(),
    // and every text shown converts to local time itself.
    return QDateTime::fromSecsSinceEpoch(v.toLongLong(), Qt::UTC);
}
int DayNumber(const QDateTime &t)
{
    const QDate d = t.toLocalTime().date();
    return d.year() * 10000 + d.month() * 100 + d.day();
}

// The name of the storage call a statement belongs to (the function that
// ran it, as the compiler gives it), for the log: the SQL text of a failed
// statement repeated on every request told the operator nothing and filled
// the disk during an outage.
QString StatementName(const char *caller)
{
    return QString::fromLatin1(caller);
}

// The first line of a driver's message: libpq adds lines of advice.
QString FirstLine(const QString &text)
{
    return text.section(u'\n', 0, 0).trimmed();
}

// Cuts a PostgreSQL connection whose request is past its deadline. A
// database server that hangs (stopped, swapped out, a frozen disk) cannot
// keep its own statement_timeout, and libpq waits for its reply without
// end: the socket shut down from here makes that wait fail at once, and
// the connection is opened anew.
class Watchdog
{
public:
    static Watchdog &Shared()
    {
        static Watchdog dog;
        return dog;
    }
    // One watch per owner; a socket below 0 or no deadline ends it.
    void Set(const void *owner, int socket, qint64 deadlineMs)
    {
        {
            const std::lock_guard lock(mutex_);
            if (socket < 0 || deadlineMs <= 0)
                watches_.erase(owner);
            else
                watches_[owner] = {socket, deadlineMs};
        }
        wake_.notify_all();
    }

private:
    struct Watch
    {
        int Socket = -1;
        qint64 DeadlineMs = 0;
    };

    Watchdog()
    {
        thread_ = std::thread([this] { Loop(); });
    }
    ~Watchdog()
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void Loop()
    {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            const qint64 now = SteadyNowMs();
            qint64 next = 0;
            for (auto it = watches_.begin(); it != watches_.end();) {
                if (it->second.DeadlineMs <= now) {
                    // Under the lock, so the owner cannot have closed the
                    // socket (and the number gone to another file) meanwhile.
                    ::shutdown(it->second.Socket, SHUT_RDWR);
                    it = watches_.erase(it);
                    continue;
                }
                next = next == 0 ? it->second.DeadlineMs : qMin(next, it->second.DeadlineMs);
                ++it;
            }
            if (next == 0)
                wake_.wait(lock);
            else
                wake_.wait_for(lock, std::chrono::milliseconds(next - now));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<const void *, Watch> watches_;
    bool stop_ = false;
    std::thread thread_;
};

// The database's outages as the whole process sees them: every worker finds
// its own connection gone, but the log gets one line when the database goes
// away, one a minute while it stays away, and one when it is back.
class Outages
{
public:
    static Outages &Shared()
    {
        static Outages outages;
        return outages;
    }

    // A request found the database unreachable.
    void Unreachable(const QString &reason)
    {
        const std::lock_guard lock(mutex_);
        const qint64 now = SteadyNowMs();
        if (!down_.loadRelaxed()) {
            down_.storeRelaxed(1);
            since_ = now;
            lastLine_ = now;
            failed_ = 1;
            metrics::DatabaseWentAway();
            qCWarning(lcServer).noquote() << "database unreachable:" << reason
                                          << "- requests get a server fault until it is back";
            return;
        }
        ++failed_;
        if (now - lastLine_ >= kOutageLineMs) {
            lastLine_ = now;
            qCWarning(lcServer).noquote()
                << "database still unreachable after" << (now - since_) / 1000 << "s," << failed_
                << "requests failed so far";
        }
    }

    // A request failed without trying the database, in its connection's
    // pause between attempts: it counts in the outage, but it is no news of
    // the database, which another connection may have reached meanwhile.
    void FailedWithoutTrying()
    {
        const std::lock_guard lock(mutex_);
        if (down_.loadRelaxed())
            ++failed_;
    }

    bool Down() const { return down_.loadRelaxed() != 0; }

    // A connection was found dropped and opened again at once (a restart).
    void Reopened(const QString &reason)
    {
        if (down_.loadRelaxed()) {
            Reached();
            return;
        }
        const std::lock_guard lock(mutex_);
        const qint64 now = SteadyNowMs();
        metrics::DatabaseReconnected();
        ++drops_;
        if (lastDropLine_ == 0 || now - lastDropLine_ >= kOutageLineMs) {
            qCWarning(lcServer).noquote()
                << u"database connection lost ("_s + reason + u"), opened again"_s +
                       (drops_ > 1
                            ? u", "_s + QString::number(drops_) + u" times since the last line"_s
                            : QString());
            lastDropLine_ = now;
            drops_ = 0;
        }
    }

    // A statement went through.
    void Reached()
    {
        if (!down_.loadRelaxed())
            return;
        const std::lock_guard lock(mutex_);
        if (!down_.loadRelaxed())
            return;
        down_.storeRelaxed(0);
        metrics::DatabaseBack(double(SteadyNowMs() - since_) / 1000.0);
        // The other connections found dropped now belong to this outage.
        lastDropLine_ = SteadyNowMs();
        drops_ = 0;
        qCWarning(lcServer).noquote()
            << "database reachable again after"
            << QString::number(double(SteadyNowMs() - since_) / 1000.0, 'f', 1) << "s," << failed_
            << "requests failed";
    }

private:
    std::mutex mutex_;
    QAtomicInteger<int> down_ = 0;
    qint64 since_ = 0;
    qint64 lastLine_ = 0;
    int failed_ = 0;
    qint64 lastDropLine_ = 0;
    int drops_ = 0;
};

// Statements already logged as slow, for the whole process.
bool FirstTimeSlow(const QString &name)
{
    static std::mutex mutex;
    static std::set<QString> seen;
    const std::lock_guard lock(mutex);
    return seen.insert(name).second;
}

// A department with its company, as ReadDepartment takes it.
const QString kDepartmentSelect =
    u"SELECT d.id, c.company_id, c.name, d.number, d.name, d.list_version, d.seen_version,"
    " EXISTS (SELECT 1 FROM outgoing g WHERE g.department = d.id)"_s;
const QString kDepartmentFrom = u" FROM departments d JOIN companies c ON c.id = d.company"_s;

// Which order of a department goes to be printed next, after its
// "department = ..." condition and with the poll's time bound: the login
// check of a poll searches with it, and so does the claim when that order
// was taken meanwhile.
const QString kNextToPrint = u" AND printed = 0 AND cancelled_at IS NULL AND claimed_until <= ?"
                             " ORDER BY id LIMIT 1"_s;

// The columns every order read takes, in this order (see ReadOrder).
constexpr auto kOrderColumns =
    u"o.id, o.department, o.created, o.customer, o.address, o.phone, o.mapref, o.payment,"
    " o.comment, o.delivery_ore, o.amount_ore, o.xdiscount, o.printed, o.driver,"
    " e.number, e.name, o.driven_at, o.delivered_at, o.cancelled_at, o.empz, o.depaz"
    " FROM orders o LEFT JOIN employees e ON e.id = o.driver";

Order ReadOrder(const QSqlQuery &q)
{
    Order o;
    o.Key = q.value(0).toLongLong();
    o.DepartmentKey = q.value(1).toLongLong();
    o.Created = FromSecs(q.value(2));
    o.Customer = q.value(3).toString();
    o.Address = q.value(4).toString();
    o.Phone = q.value(5).toString();
    o.MapRef = q.value(6).toString();
    o.Payment = q.value(7).toString();
    o.Comment = q.value(8).toString();
    o.DeliveryOre = q.value(9).toLongLong();
    o.AmountOre = q.value(10).toLongLong();
    o.ExtraDiscount = q.value(11).toInt();
    o.Printed = q.value(12).toInt() != 0;
    o.DriverKey = q.value(13).toLongLong();
    o.DriverNumber = q.value(14).toInt();
    o.DriverName = q.value(15).toString();
    o.DrivenOut = FromSecs(q.value(16));
    o.Delivered = FromSecs(q.value(17));
    o.Cancelled = FromSecs(q.value(18));
    o.EmployeeSettlement = q.value(19).toLongLong();
    o.DepartmentSettlement = q.value(20).toLongLong();
    return o;
}

} // namespace

SqlStorage::SqlStorage(const QString &url)
{
    name_ = u"krv-storage-"_s + QString::number(connectionCounter.fetchAndAddRelaxed(1));
    dialect_ = IsPostgresUrl(url) ? Dialect::Postgres : Dialect::Sqlite;
    QSqlDatabase db;
    if (dialect_ == Dialect::Postgres) {
        db = QSqlDatabase::addDatabase(u"QPSQL"_s, name_);
        ConfigurePostgres(db, url);
    } else {
        db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name_);
        db.setDatabaseName(url);
        db.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT="_s + QString::number(lockTimeoutMs_));
    }
    if (!db.open()) {
        const QString text = db.lastError().text();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        throw StorageError(QString(u"cannot open database: "_s + text).toStdString());
    }
    FindSocket();
    try {
        // Another process may be migrating the same database (hashing a
        // chain's passwords takes a while): wait for it rather than fail.
        lockTimeoutMs_ = kMigrationLockWaitMs;
        SessionSettings();
        Migrate();
        SetLockTimeout(kLockWaitMs);
        OpenDirect();
    } catch (...) {
        cache_.clear();
        db = QSqlDatabase();
        QSqlDatabase::database(name_, false).close();
        QSqlDatabase::removeDatabase(name_);
        throw;
    }
}

void SqlStorage::SessionSettings()
{
    if (dialect_ == Dialect::Postgres) {
        Exec(u"SET client_min_messages TO warning"_s);
        // A row or table lock held elsewhere fails the request after this
        // long instead of waiting without end.
        Exec(u"SET lock_timeout = "_s + QString::number(lockTimeoutMs_));
        // Every statement here finds its rows through an index on the
        // values it is given, so one plan per prepared statement serves
        // them all. Left to choose, PostgreSQL plans some statements anew
        // on every call once a long history makes a given value's estimate
        // differ from the generic one (a settlement's orders by its key,
        // the latest orders with their count bound), and the settlements
        // then cost more the longer a branch has run.
        Exec(u"SET plan_cache_mode = force_generic_plan"_s);
        // No request waits for a slow statement longer than this; the
        // migration waits for another server's as long as it takes.
        Exec(u"SET statement_timeout = "_s +
             QString::number(lockTimeoutMs_ > kStatementTimeoutMs ? 0 : kStatementTimeoutMs));
        QSqlQuery &clock = Run(u"SELECT EXTRACT(EPOCH FROM clock_timestamp())"_s);
        if (clock.next()) {
            clockOffsetS_ =
                clock.value(0).toDouble() - double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        }
        clock.finish();
    } else {
        Exec(u"PRAGMA busy_timeout = "_s + QString::number(lockTimeoutMs_));
    }
    if (dialect_ == Dialect::Sqlite) {
        // WAL lets readers go on while one writer commits; FULL makes a
        // commit reach the disk before the reply that confirms it.
        Exec(u"PRAGMA journal_mode=WAL"_s);
        Exec(u"PRAGMA synchronous=FULL"_s);
        Exec(u"PRAGMA foreign_keys=ON"_s);
    }
}

void SqlStorage::OpenDirect()
{
    direct_.reset();
    if (dialect_ != Dialect::Sqlite)
        return;
    sqlite3 *handle = SqliteDirect::HandleOf(QSqlDatabase::database(name_, false));
    if (!handle)
        throw StorageError("no SQLite connection behind QSQLITE");
    direct_ = std::make_unique<SqliteDirect>(handle);
}

void SqlStorage::BeginRequest(qint64 deadlineMs)
{
    deadlineMs_ = deadlineMs;
    writesAtBegin_ = writes_;
    Watch();
}

void SqlStorage::EndRequest()
{
    deadlineMs_ = 0;
    Watchdog::Shared().Set(this, -1, 0);
}

void SqlStorage::Watch()
{
    const bool watched = open_ && deadlineMs_ > 0;
    Watchdog::Shared().Set(this, watched ? socket_ : -1, deadlineMs_);
}

void SqlStorage::FindSocket()
{
    socket_ = -1;
    if (dialect_ != Dialect::Postgres)
        return;
    const QVariant handle = QSqlDatabase::database(name_, false).driver()->handle();
    // Qt names the type by libpq's struct tag.
    if (handle.isValid() && (qstrcmp(handle.typeName(), "PGconn*") == 0 ||
                             qstrcmp(handle.typeName(), "pg_conn*") == 0)) {
        if (PGconn *conn = *static_cast<PGconn *const *>(handle.constData()))
            socket_ = PQsocket(conn);
    }
}

std::vector<WaitingToPrint> SqlStorage::OrdersWaitingToPrint()
{
    // Through the partial index of the orders still to print, so a scrape
    // costs the same after years of history.
    QSqlQuery &q = Run(u"SELECT c.company_id, d.number, COUNT(*) FROM orders o"
                       " JOIN departments d ON d.id = o.department"
                       " JOIN companies c ON c.id = d.company"
                       " WHERE o.printed = 0 AND o.cancelled_at IS NULL"
                       " GROUP BY c.company_id, d.number ORDER BY c.company_id, d.number"_s);
    std::vector<WaitingToPrint> waiting;
    while (q.next())
        waiting.push_back({q.value(0).toString(), q.value(1).toInt(), q.value(2).toLongLong()});
    return waiting;
}

Storage::Recovery SqlStorage::Recover()
{
    cache_.clear();
    if (direct_)
        direct_->Clear();
    inTransaction_ = false;
    if (open_) {
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        QSqlQuery probe(db);
        if (db.isOpen() && probe.exec(u"SELECT 1"_s))
            return Recovery::StatementFailed;
    }
    // The database server dropped the connection (restart, failover, an
    // administrator, the watchdog): open it again so the next request is
    // served.
    const qint64 failedBefore = failedOpens_;
    if (!Reopen()) {
        if (failedOpens_ != failedBefore)
            Outages::Shared().Unreachable(FirstLine(lastFailure_));
        else
            Outages::Shared().FailedWithoutTrying();
        return Recovery::Lost;
    }
    const QString reason = FirstLine(lastFailure_);
    Outages::Shared().Reopened(reason);
    return writes_ == writesAtBegin_ ? Recovery::Reconnected : Recovery::Lost;
}

bool SqlStorage::Reopen()
{
    Watchdog::Shared().Set(this, -1, 0);
    direct_.reset();
    open_ = false;
    QSqlDatabase db = QSqlDatabase::database(name_, false);
    db.close();
    const qint64 now = SteadyNowMs();
    // Past the deadline the request is answered now; the next one opens it.
    // The pause after a failed attempt ends early once another connection
    // has found the database back.
    if ((now < reopenAt_ && Outages::Shared().Down()) || (deadlineMs_ > 0 && now >= deadlineMs_))
        return false;
    if (dialect_ == Dialect::Postgres) {
        // A database host that takes the connection but never answers holds
        // the attempt for the whole connect_timeout: it must end with the
        // request's time, or the answer comes after the desk has given up.
        // libpq counts whole seconds, two at least.
        qint64 timeoutS = kConnectTimeoutS;
        if (deadlineMs_ > 0) {
            timeoutS = qMin(timeoutS, (deadlineMs_ - now) / 1000);
            if (timeoutS < 2)
                return false;
        }
        db.setConnectOptions(u"connect_timeout="_s + QString::number(timeoutS));
    }
    if (!db.open()) {
        lastFailure_ = db.lastError().text();
        ++failedOpens_;
        reopenAt_ = now + kReopenPauseMs;
        return false;
    }
    open_ = true;
    FindSocket();
    Watch();
    try {
        SessionSettings();
        OpenDirect();
    } catch (const StorageError &) {
        Watchdog::Shared().Set(this, -1, 0);
        cache_.clear();
        db.close();
        open_ = false;
        ++failedOpens_;
        reopenAt_ = now + kReopenPauseMs;
        return false;
    }
    return true;
}

SqlStorage::~SqlStorage()
{
    Watchdog::Shared().Set(this, -1, 0);
    cache_.clear();
    direct_.reset();
    {
        QSqlDatabase db = QSqlDatabase::database(name_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name_);
}

void SqlStorage::SetLockTimeout(int ms)
{
    lockTimeoutMs_ = ms;
    SessionSettings();
}

void SqlStorage::Fail(const QString &what, const QSqlError &error)
{
    lastFailure_ = error.text();
    const QString code = error.nativeErrorCode();
    // SQLite's BUSY and LOCKED (also as extended codes), PostgreSQL's
    // lock_not_available: someone else holds the lock, nothing was done.
    const bool busy = dialect_ == Dialect::Sqlite
                          ? (code.toInt() & 0xff) == 5 || (code.toInt() & 0xff) == 6
                          : code == u"55P03"_s;
    const std::string text = QString(what + u": "_s + error.text()).toStdString();
    if (busy)
        throw StorageBusy(text);
    throw StorageError(text);
}

QSqlQuery &SqlStorage::Prepare(const QString &sql, const char *caller)
{
    auto it = cache_.find(sql);
    if (it != cache_.end())
        return *it->second;
    auto q = std::make_unique<QSqlQuery>(QSqlDatabase::database(name_, false));
    q->setForwardOnly(true);
    if (!q->prepare(sql))
        Fail(u"prepare "_s + StatementName(caller), q->lastError());
    return *cache_.emplace(sql, std::move(q)).first->second;
}

void SqlStorage::Starting(const QString &sql, const char *caller)
{
    if (!open_)
        throw StorageError(
            QString(StatementName(caller) + u": no connection to the database"_s).toStdString());
    // Reads change nothing; a write in a transaction is undone when the
    // connection is lost before its COMMIT.
    const bool read = sql.startsWith(u"SELECT"_s) || sql.startsWith(u"SET "_s) ||
                      sql.startsWith(u"BEGIN"_s) || sql.startsWith(u"ROLLBACK"_s) ||
                      sql.startsWith(u"PRAGMA"_s);
    if (sql == u"COMMIT"_s || (!read && !inTransaction_))
        ++writes_;
}

void SqlStorage::Finished(const QElapsedTimer &took, const char *caller)
{
    Outages::Shared().Reached();
    const qint64 ms = took.elapsed();
    if (ms >= kSlowStatementMs) {
        const QString name = StatementName(caller);
        if (FirstTimeSlow(name))
            qCWarning(lcServer).noquote() << "slow statement" << name << "took" << ms << "ms";
    }
}

QSqlQuery &SqlStorage::Run(const QString &sql, const QVariantList &values, const char *caller)
{
    Starting(sql, caller);
    QSqlQuery &q = Prepare(sql, caller);
    q.finish();
    for (int i = 0; i < values.size(); ++i) {
        // A null QString would go in as SQL NULL; texts are never NULL here.
        const QVariant &v = values[i];
        if (v.metaType().id() == QMetaType::QString && v.toString().isNull())
            q.bindValue(i, QString(u""_s));
        else
            q.bindValue(i, v);
    }
    QElapsedTimer took;
    took.start();
    if (!q.exec()) {
        const QSqlError error = q.lastError();
        // A broken prepared statement is dropped so the next use prepares anew.
        cache_.erase(sql);
        Fail(StatementName(caller), error);
    }
    Finished(took, caller);
    return q;
}

void SqlStorage::Exec(const QString &sql, const char *caller)
{
    Starting(sql, caller);
    QSqlQuery q(QSqlDatabase::database(name_, false));
    QElapsedTimer took;
    took.start();
    if (!q.exec(sql))
        Fail(StatementName(caller) + u": "_s + sql.section(u' ', 0, 0), q.lastError());
    Finished(took, caller);
}

void SqlStorage::Begin()
{
    // IMMEDIATE takes the write lock at once, so two writers queue on the
    // busy timeout instead of failing when a read turns into a write.
    Exec(dialect_ == Dialect::Sqlite ? u"BEGIN IMMEDIATE"_s : u"BEGIN"_s);
    inTransaction_ = true;
}

void SqlStorage::Commit()
{
    Exec(u"COMMIT"_s);
    inTransaction_ = false;
}

void SqlStorage::Rollback()
{
    inTransaction_ = false;
    for (auto &entry : cache_)
        entry.second->finish();
    Exec(u"ROLLBACK"_s);
}

void SqlStorage::BumpList(qint64 departmentKey)
{
    Run(u"UPDATE departments SET list_version = list_version + 1 WHERE id = ?"_s, {departmentKey});
}

qint64 SqlStorage::AddCompany(const QString &companyId, const QString &name)
{
    Transaction tx(*this);
    QSqlQuery &found = Run(u"SELECT id FROM companies WHERE company_id = ?"_s, {companyId});
    if (found.next()) {
        const qint64 key = found.value(0).toLongLong();
        found.finish();
        Run(u"UPDATE companies SET name = ? WHERE id = ?"_s, {name, key});
        tx.Commit();
        return key;
    }
    QSqlQuery &q = Run(u"INSERT INTO companies (company_id, name) VALUES (?, ?) RETURNING id"_s,
                       {companyId, name});
    if (!q.next())
        throw StorageError("no key for the new company");
    const qint64 key = q.value(0).toLongLong();
    q.finish();
    tx.Commit();
    return key;
}

qint64 SqlStorage::AddDepartment(const QString &companyId, int number, const QString &name,
                                 const QString &password, const QString &cancelPassword)
{
    Transaction tx(*this);
    QSqlQuery &found = Run(u"SELECT id FROM companies WHERE company_id = ?"_s, {companyId});
    qint64 company = 0;
    if (found.next()) {
        company = found.value(0).toLongLong();
        found.finish();
    } else {
        found.finish();
        QSqlQuery &q = Run(u"INSERT INTO companies (company_id, name) VALUES (?, ?) RETURNING id"_s,
                           {companyId, companyId});
        if (!q.next())
            throw StorageError("no key for the new company");
        company = q.value(0).toLongLong();
        q.finish();
    }
    QSqlQuery &q =
        Run(u"INSERT INTO departments (company, number, name, password,"
            " cancel_password, password_hash, cancel_hash)"
            " VALUES (?, ?, ?, '', '', ?, ?) RETURNING id"_s,
            {company, number, name, HashPassword(password), HashCancelPassword(cancelPassword)});
    if (!q.next())
        throw StorageError("no key for the new department");
    const qint64 key = q.value(0).toLongLong();
    q.finish();
    tx.Commit();
    return key;
}

qint64 SqlStorage::AddEmployee(qint64 departmentKey, int number, const QString &name,
                               const QString &mobile)
{
    QSqlQuery &q = Run(u"INSERT INTO employees (department, number, name, mobile)"
                       " VALUES (?, ?, ?, ?) RETURNING id"_s,
                       {departmentKey, number, name, mobile});
    if (!q.next())
        throw StorageError("no key for the new employee");
    const qint64 key = q.value(0).toLongLong();
    q.finish();
    return key;
}

qint64 SqlStorage::AddOrder(qint64 departmentKey, const NewOrder &order, const QDateTime &created)
{
    if (const QString problem = AmountProblem(order); !problem.isEmpty())
        throw StorageError(problem.toStdString());
    qint64 amount = order.DeliveryOre;
    for (const OrderItem &item : order.Items)
        amount += item.PriceOre * item.Quantity;
    Transaction tx(*this);
    QSqlQuery &q =
        Run(u"INSERT INTO orders (department, created, day, customer, address, phone, mapref,"
            " payment, comment, delivery_ore, amount_ore) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
            " RETURNING id"_s,
            {departmentKey, Secs(created), DayNumber(created), order.Customer, order.Address,
             order.Phone, order.MapRef, order.Payment, order.Comment, order.DeliveryOre, amount});
    if (!q.next())
        throw StorageError("no key for the new order");
    const qint64 key = q.value(0).toLongLong();
    q.finish();
    int line = 0;
    for (const OrderItem &item : order.Items) {
        Run(u"INSERT INTO order_items (order_id, line, quantity, text, price_ore)"
            " VALUES (?, ?, ?, ?, ?)"_s,
            {key, ++line, item.Quantity, item.Text, item.PriceOre});
    }
    BumpList(departmentKey);
    tx.Commit();
    return key;
}

void SqlStorage::QueueOutgoing(qint64 departmentKey, const Outgoing &out)
{
    Run(u"INSERT INTO outgoing (department, message, order_code) VALUES (?, ?, ?)"_s,
        {departmentKey, out.Message, out.Order});
}

std::optional<Department> SqlStorage::ReadDepartment(QSqlQuery &q, QString *passwordHash)
{
    if (!q.next()) {
        q.finish();
        return std::nullopt;
    }
    Department d;
    d.Key = q.value(0).toLongLong();
    d.CompanyId = q.value(1).toString();
    d.CompanyName = q.value(2).toString();
    d.Number = q.value(3).toInt();
    d.Name = q.value(4).toString();
    d.ListVersion = q.value(5).toLongLong();
    d.SeenVersion = q.value(6).toLongLong();
    d.HasOutgoing = q.value(7).toBool();
    if (passwordHash)
        *passwordHash = q.value(8).toString();
    q.finish();
    return d;
}

std::optional<Department> SqlStorage::FindDepartment(const QString &companyId, int number)
{
    return ReadDepartment(
        Run(kDepartmentSelect + kDepartmentFrom + u" WHERE c.company_id = ? AND d.number = ?"_s,
            {companyId, number}));
}

std::optional<Department> SqlStorage::CheckPassword(const QString &companyId, int number,
                                                    const QString &password)
{
    QString hash;
    std::optional<Department> d =
        ReadDepartment(Run(kDepartmentSelect + u", d.password_hash"_s + kDepartmentFrom +
                               u" WHERE c.company_id = ? AND d.number = ?"_s,
                           {companyId, number}),
                       &hash);
    if (!d) {
        SpendAsMuchAsACheck(password);
        return std::nullopt;
    }
    if (!PasswordMatches(hash, password))
        return std::nullopt;
    return d;
}

void SqlStorage::RecordLogin(qint64 departmentKey, const QString &tag, const QDateTime &when,
                             const QString &address)
{
    Transaction tx(*this);
    Run(u"INSERT INTO logins (tag, department, created, address) VALUES (?, ?, ?, ?)"_s,
        {tag, departmentKey, Secs(when), address});
    // Several desks may serve one department, and a login holds for the
    // desk's whole run; only logins beyond the newest 50 handed out are
    // forgotten, and never the one being handed out now. Nor the newest of
    // each address (of the latest 200): the desk never sends anything of
    // its own that tells it apart (its client kind and version are the same
    // for all, its last tag is empty at its first login), so its address is
    // what does, and 50 logins in a burst must not log out every desk.
    Run(u"DELETE FROM logins WHERE department = ? AND tag <> ? AND id < (SELECT MIN(id) FROM"
        " (SELECT id FROM logins WHERE department = ? ORDER BY id DESC LIMIT 50) newest)"
        " AND id NOT IN (SELECT id FROM (SELECT MAX(id) AS id FROM logins WHERE department = ?"
        " GROUP BY address ORDER BY MAX(id) DESC LIMIT 200) desks)"_s,
        {departmentKey, tag, departmentKey, departmentKey});
    tx.Commit();
}

bool SqlStorage::HasLoginFrom(const QString &companyId, int number, const QString &address)
{
    if (address.isEmpty())
        return false;
    QSqlQuery &q = Run(u"SELECT 1 FROM logins l JOIN departments d ON d.id = l.department"
                       " JOIN companies c ON c.id = d.company"
                       " WHERE c.company_id = ? AND d.number = ? AND l.address = ? LIMIT 1"_s,
                       {companyId, number, address});
    const bool found = q.next();
    q.finish();
    return found;
}

Storage::GuessCount SqlStorage::Guesses(const QString &target)
{
    QSqlQuery &q =
        Run(u"SELECT failures, last_failure, next_at FROM guesses WHERE target = ?"_s, {target});
    GuessCount g;
    if (q.next()) {
        g.Failures = q.value(0).toInt();
        g.LastFailureMs = q.value(1).toLongLong();
        g.NextMs = q.value(2).toLongLong();
    }
    q.finish();
    return g;
}

void SqlStorage::CountGuess(const QString &target, qint64 nowMs, qint64 forgetBeforeMs)
{
    Run(u"INSERT INTO guesses (target, failures, last_failure, next_at) VALUES (?, 1, ?, 0)"
        " ON CONFLICT (target) DO UPDATE SET failures = CASE WHEN guesses.last_failure < ?"
        " AND guesses.next_at < ? THEN 1 ELSE guesses.failures + 1 END,"
        " last_failure = excluded.last_failure"_s,
        {target, nowMs, forgetBeforeMs, forgetBeforeMs});
    // Made-up targets must not fill the table: now and then the forgotten
    // rows go.
    static QAtomicInteger<int> counted = 0;
    if (counted.fetchAndAddRelaxed(1) % 256 == 255) {
        Run(u"DELETE FROM guesses WHERE last_failure < ? AND next_at < ?"_s,
            {forgetBeforeMs, forgetBeforeMs});
    }
}

bool SqlStorage::TakeGuessTurn(const QString &target, qint64 expectedMs, qint64 nextMs)
{
    QSqlQuery &q = Run(u"UPDATE guesses SET next_at = ? WHERE target = ? AND next_at = ?"_s,
                       {nextMs, target, expectedMs});
    return q.numRowsAffected() == 1;
}

std::optional<Department> SqlStorage::Authenticate(const QString &companyId, int number,
                                                   const QString &password, const QString &tag,
                                                   qint64 key, const QDateTime &pollAt)
{
    // Every request runs this: only the columns a command uses, as each
    // column read costs more than the lookups themselves. The login tag is
    // matched first, so a request without a valid one costs no hash check.
    static const QString from = u" FROM departments d JOIN companies c ON c.id = d.company"
                                " JOIN logins l ON l.department = d.id WHERE c.company_id = ?"
                                " AND d.number = ? AND l.tag = ? AND d.id = ?"_s;
    static const QString columns = u"SELECT d.list_version, d.seen_version,"
                                   " EXISTS (SELECT 1 FROM outgoing g WHERE g.department = d.id),"
                                   " d.password_hash"_s;
    // The poll's own query, with ClaimNextToPrint's search beside.
    static const QString poll = columns + u", (SELECT id FROM orders WHERE department = d.id"_s +
                                kNextToPrint + u')' + from;
    static const QString plain = columns + from;
    Department d;
    d.Key = key;
    d.CompanyId = companyId;
    d.Number = number;
    QString hash;
    if (direct_) {
        SqliteDirect::Run q = direct_->Start(pollAt.isValid() ? poll : plain);
        if (pollAt.isValid())
            q.Bind(Secs(pollAt));
        q.Bind(companyId).Bind(number).Bind(tag).Bind(key);
        if (!q.Next())
            return std::nullopt;
        d.ListVersion = q.Int(0);
        d.SeenVersion = q.Int(1);
        d.HasOutgoing = q.Int(2) != 0;
        hash = QString::fromLatin1(q.Text(3));
        if (pollAt.isValid())
            d.NextToPrint = q.Int(4); // NULL: none
    } else {
        QSqlQuery &q = pollAt.isValid() ? Run(poll, {Secs(pollAt), companyId, number, tag, key})
                                        : Run(plain, {companyId, number, tag, key});
        if (!q.next()) {
            q.finish();
            return std::nullopt;
        }
        d.ListVersion = q.value(0).toLongLong();
        d.SeenVersion = q.value(1).toLongLong();
        d.HasOutgoing = q.value(2).toBool();
        hash = q.value(3).toString();
        if (pollAt.isValid())
            d.NextToPrint = q.value(4).toLongLong(); // NULL: none
        q.finish();
    }
    if (!PasswordMatches(hash, password))
        return std::nullopt;
    return d;
}

std::optional<Outgoing> SqlStorage::TakeOutgoing(qint64 departmentKey)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        QSqlQuery &q = Run(u"SELECT id, message, order_code FROM outgoing WHERE department = ?"
                           " ORDER BY id LIMIT 1"_s,
                           {departmentKey});
        if (!q.next()) {
            q.finish();
            return std::nullopt;
        }
        const qint64 id = q.value(0).toLongLong();
        Outgoing out{q.value(1).toString(), q.value(2).toInt()};
        q.finish();
        // Whoever deletes the row delivers it; a racing request takes the next.
        QSqlQuery &del = Run(u"DELETE FROM outgoing WHERE id = ?"_s, {id});
        if (del.numRowsAffected() == 1)
            return out;
    }
    return std::nullopt;
}

std::vector<Order> SqlStorage::ReadOrders(QSqlQuery &q)
{
    std::vector<Order> orders;
    while (q.next())
        orders.push_back(ReadOrder(q));
    q.finish();
    return orders;
}

void SqlStorage::LoadItems(Order &order)
{
    QSqlQuery &q = Run(u"SELECT quantity, text, price_ore FROM order_items WHERE order_id = ?"
                       " ORDER BY line"_s,
                       {order.Key});
    while (q.next())
        order.Items.push_back({q.value(0).toInt(), q.value(1).toString(), q.value(2).toLongLong()});
    q.finish();
}

void SqlStorage::Undelivered(qint64 departmentKey, const ListedOrderSink &row)
{
    // The columns the list shows and nothing else: the other texts are the
    // longest.
    static const QString sql =
        u"SELECT id, created, address, mapref, amount_ore, xdiscount FROM orders"
        " WHERE department = ? AND delivered_at IS NULL AND cancelled_at IS NULL ORDER BY id"_s;
    ListedOrder o;
    if (direct_) {
        SqliteDirect::Run q = direct_->Start(sql);
        q.Bind(departmentKey);
        while (q.Next()) {
            o.Key = q.Int(0);
            o.CreatedSecs = q.Int(1);
            o.Address = q.Text(2);
            o.MapRef = q.Text(3);
            o.AmountOre = q.Int(4);
            o.ExtraDiscount = int(q.Int(5));
            row(o);
        }
        return;
    }
    QSqlQuery &q = Run(sql, {departmentKey});
    while (q.next()) {
        const QByteArray address = q.value(2).toString().toUtf8();
        const QByteArray mapRef = q.value(3).toString().toUtf8();
        o.Key = q.value(0).toLongLong();
        o.CreatedSecs = q.value(1).toLongLong();
        o.Address = address;
        o.MapRef = mapRef;
        o.AmountOre = q.value(4).toLongLong();
        o.ExtraDiscount = q.value(5).toInt();
        row(o);
    }
    q.finish();
}

void SqlStorage::MarkListSeen(qint64 departmentKey, qint64 version)
{
    static const QString sql = u"UPDATE departments SET seen_version = ? WHERE id = ?"_s;
    if (!direct_) {
        Run(sql, {version, departmentKey});
        return;
    }
    // The mark only spares the desk a reload: lost to a power failure, it
    // costs one more. So its commit does not wait for the disk, which the
    // first reload after every change would wait for otherwise; the next
    // commit that does wait takes it along.
    direct_->Start(u"PRAGMA synchronous=NORMAL"_s).Next();
    try {
        SqliteDirect::Run q = direct_->Start(sql);
        q.Bind(version).Bind(departmentKey);
        q.Next();
    } catch (...) {
        direct_->Start(u"PRAGMA synchronous=FULL"_s).Next();
        throw;
    }
    direct_->Start(u"PRAGMA synchronous=FULL"_s).Next();
}

qint64 SqlStorage::ClaimNextToPrint(qint64 departmentKey, const QDateTime &now, int claimSeconds,
                                    qint64 found)
{
    const qint64 t = Secs(now);
    // An order claimed for a desk that no longer waits for the answer would
    // stay unprinted for claimSeconds. A claim sent to a database that
    // hangs runs when it comes back, long after the request was answered:
    // the database's own clock must say it is still in time.
    double late = 0;
    if (deadlineMs_ > 0) {
        const qint64 left = deadlineMs_ - SteadyNowMs();
        if (left <= 0)
            return 0;
        if (dialect_ == Dialect::Postgres)
            late = double(QDateTime::currentMSecsSinceEpoch() + left) / 1000.0 + clockOffsetS_;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        qint64 id = attempt == 0 ? found : -1;
        if (id < 0) {
            QSqlQuery &q = Run(u"SELECT id FROM orders WHERE department = ?"_s + kNextToPrint,
                               {departmentKey, t});
            id = q.next() ? q.value(0).toLongLong() : 0;
            q.finish();
        }
        if (id == 0)
            return 0;
        // The claim is the conditional update: of two racing polls only one
        // changes the row, the other goes on to the next order.
        // It checks all the search did: an order cancelled since must not
        // go out to be printed.
        QSqlQuery &claim =
            !late ? Run(u"UPDATE orders SET claimed_until = ? WHERE id = ? AND printed = 0"
                        " AND cancelled_at IS NULL AND claimed_until <= ?"_s,
                        {t + claimSeconds, id, t})
                  : Run(u"UPDATE orders SET claimed_until = ? WHERE id = ? AND printed = 0"
                        " AND cancelled_at IS NULL AND claimed_until <= ?"
                        " AND EXTRACT(EPOCH FROM clock_timestamp()) < ?"_s,
                        {t + claimSeconds, id, t, late});
        if (claim.numRowsAffected() == 1)
            return id;
    }
    return 0;
}

Outcome SqlStorage::ConfirmPrinted(qint64 departmentKey, qint64 orderKey, const QDateTime &now)
{
    Q_UNUSED(now);
    // A slip printed for an order cancelled meanwhile is not confirmed: the
    // counter is told to throw it away.
    QSqlQuery &q = Run(u"UPDATE orders SET printed = 1 WHERE id = ? AND department = ?"
                       " AND cancelled_at IS NULL"_s,
                       {orderKey, departmentKey});
    if (q.numRowsAffected() == 1)
        return Outcome::Done;
    return FindOrder(departmentKey, orderKey) ? Outcome::WrongState : Outcome::NotFound;
}

std::optional<Order> SqlStorage::FindOrder(qint64 departmentKey, qint64 orderKey)
{
    std::vector<Order> found =
        ReadOrders(Run(u"SELECT "_s + kOrderColumns + u" WHERE o.id = ? AND o.department = ?"_s,
                       {orderKey, departmentKey}));
    if (found.empty())
        return std::nullopt;
    LoadItems(found.front());
    return std::move(found.front());
}

namespace {
std::optional<Employee> ReadEmployee(QSqlQuery &q)
{
    if (!q.next()) {
        q.finish();
        return std::nullopt;
    }
    Employee e{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toInt(),
               q.value(3).toString(), q.value(4).toString()};
    q.finish();
    return e;
}
} // namespace

std::optional<Employee> SqlStorage::EmployeeByNumber(qint64 departmentKey, int number)
{
    return ReadEmployee(Run(u"SELECT id, department, number, name, mobile FROM employees"
                            " WHERE department = ? AND number = ?"_s,
                            {departmentKey, number}));
}

std::optional<Employee> SqlStorage::EmployeeByKey(qint64 departmentKey, qint64 key)
{
    return ReadEmployee(Run(u"SELECT id, department, number, name, mobile FROM employees"
                            " WHERE department = ? AND id = ?"_s,
                            {departmentKey, key}));
}

Outcome SqlStorage::DriveOut(qint64 departmentKey, qint64 orderKey, qint64 employeeKey,
                             const QDateTime &now, std::optional<Employee> *previous)
{
    Transaction tx(*this);
    if (!EmployeeByKey(departmentKey, employeeKey))
        return Outcome::NotFound;
    const std::optional<Order> order = FindOrder(departmentKey, orderKey);
    if (!order)
        return Outcome::NotFound;
    if (order->Delivered.isValid() || order->Cancelled.isValid())
        return Outcome::WrongState;
    // A driver change before the settlement is allowed: the order went out
    // with someone else after all. Only from the driver read above, so the
    // desk is told truly whom the order was taken from.
    QSqlQuery &q = Run(u"UPDATE orders SET driver = ?, driven_at = ? WHERE id = ?"
                       " AND department = ? AND delivered_at IS NULL AND cancelled_at IS NULL"
                       " AND COALESCE(driver, 0) = ?"_s,
                       {employeeKey, Secs(now), orderKey, departmentKey, order->DriverKey});
    if (q.numRowsAffected() != 1)
        return Outcome::Changed;
    if (previous && order->DriverKey != 0 && order->DriverKey != employeeKey)
        *previous = EmployeeByKey(departmentKey, order->DriverKey);
    BumpList(departmentKey);
    tx.Commit();
    return Outcome::Done;
}

namespace {

// A delivery settlement list as its desk was shown it: per order the
// driver, the amount and the extra discount. Kept as text in the login's row.
struct ShownOrder
{
    qint64 Driver = 0;
    qint64 AmountOre = 0;
    int ExtraDiscount = 0;
};

QString ShownText(const std::vector<Order> &orders)
{
    QStringList parts;
    for (const Order &o : orders) {
        parts << QString::number(o.Key) + u':' + QString::number(o.DriverKey) + u':' +
                     QString::number(o.AmountOre) + u':' + QString::number(o.ExtraDiscount);
    }
    return parts.join(u' ');
}

std::map<qint64, ShownOrder> ShownOrders(const QString &text)
{
    std::map<qint64, ShownOrder> shown;
    for (const QString &part : text.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList f = part.split(u':');
        if (f.size() == 4)
            shown[f[0].toLongLong()] = {f[1].toLongLong(), f[2].toLongLong(), f[3].toInt()};
    }
    return shown;
}

} // namespace

std::vector<Order> SqlStorage::DrivenOutBy(qint64 departmentKey, qint64 employeeKey,
                                           const QString &shownTo)
{
    std::vector<Order> orders = ReadOrders(Run(u"SELECT "_s + kOrderColumns +
                                                   u" WHERE o.department = ? AND o.driver = ?"
                                                   " AND o.delivered_at IS NULL"
                                                   " AND o.cancelled_at IS NULL ORDER BY o.id"_s,
                                               {departmentKey, employeeKey}));
    if (!shownTo.isEmpty()) {
        Run(u"UPDATE logins SET driveback = ? WHERE tag = ? AND department = ?"_s,
            {ShownText(orders), shownTo, departmentKey});
    }
    return orders;
}

Outcome SqlStorage::SettleDelivered(qint64 departmentKey, const std::vector<qint64> &orderKeys,
                                    const QDateTime &now, const QString &shownTo)
{
    const std::set<qint64> keys(orderKeys.begin(), orderKeys.end());
    if (keys.empty())
        return Outcome::Invalid;
    Transaction tx(*this);
    std::map<qint64, ShownOrder> shown;
    if (!shownTo.isEmpty()) {
        QSqlQuery &q = Run(u"SELECT driveback FROM logins WHERE tag = ? AND department = ?"_s,
                           {shownTo, departmentKey});
        if (q.next())
            shown = ShownOrders(q.value(0).toString());
        q.finish();
    }
    for (const qint64 key : keys) {
        // Each order is settled only as it was shown (when the desk is
        // known), and the check is part of the update: a discount, a drive
        // out or a cancellation that got in first leaves the row unmatched,
        // one that comes after waits for this transaction and then finds
        // the order delivered.
        const auto it = shown.find(key);
        QSqlQuery &q =
            shownTo.isEmpty()
                ? Run(u"UPDATE orders SET delivered_at = ? WHERE id = ? AND department = ?"
                      " AND driver IS NOT NULL AND delivered_at IS NULL"
                      " AND cancelled_at IS NULL"_s,
                      {Secs(now), key, departmentKey})
                : Run(u"UPDATE orders SET delivered_at = ? WHERE id = ? AND department = ?"
                      " AND driver = ? AND amount_ore = ? AND xdiscount = ?"
                      " AND delivered_at IS NULL AND cancelled_at IS NULL"_s,
                      {Secs(now), key, departmentKey, it == shown.end() ? 0 : it->second.Driver,
                       it == shown.end() ? qint64(-1) : it->second.AmountOre,
                       it == shown.end() ? -1 : it->second.ExtraDiscount});
        if (q.numRowsAffected() == 1)
            continue;
        const std::optional<Order> order = FindOrder(departmentKey, key);
        if (!order)
            return Outcome::NotFound;
        if (order->DriverKey == 0 || order->Delivered.isValid() || order->Cancelled.isValid())
            return Outcome::WrongState;
        return Outcome::Changed;
    }
    BumpList(departmentKey);
    tx.Commit();
    return Outcome::Done;
}

Outcome SqlStorage::SetExtraDiscount(qint64 departmentKey, qint64 orderKey, int discount)
{
    Transaction tx(*this);
    const std::optional<Order> order = FindOrder(departmentKey, orderKey);
    if (!order)
        return Outcome::NotFound;
    if (order->Delivered.isValid() || order->Cancelled.isValid())
        return Outcome::WrongState;
    if (discount < 0 || qint64(discount) * 100 > order->AmountOre)
        return Outcome::Invalid;
    // Conditional, so a settlement that came in between wins.
    QSqlQuery &q = Run(u"UPDATE orders SET xdiscount = ? WHERE id = ? AND department = ?"
                       " AND delivered_at IS NULL AND cancelled_at IS NULL"_s,
                       {discount, orderKey, departmentKey});
    if (q.numRowsAffected() != 1)
        return Outcome::WrongState;
    BumpList(departmentKey);
    tx.Commit();
    return Outcome::Done;
}

qint64 SqlStorage::MakeSettlement(qint64 departmentKey, SettlementKind kind, qint64 employeeKey,
                                  const QDateTime &now, const ReportMaker &report)
{
    const bool employee = kind == SettlementKind::Employee;
    Transaction tx(*this);
    // The department's own count, taken under its row's lock: racing
    // settlements of one department queue here and get a number each.
    QSqlQuery &next =
        Run(employee ? u"UPDATE departments SET last_empz = last_empz + 1 WHERE id = ?"
                       " RETURNING last_empz"_s
                     : u"UPDATE departments SET last_depaz = last_depaz + 1 WHERE id = ?"
                       " RETURNING last_depaz"_s,
            {departmentKey});
    if (!next.next())
        throw StorageError("no department for the new settlement");
    const qint64 number = next.value(0).toLongLong();
    next.finish();
    QSqlQuery &ins =
        Run(u"INSERT INTO settlements (department, kind, employee, created, report, number)"
            " VALUES (?, ?, ?, ?, ?, ?) RETURNING id"_s,
            {departmentKey, employee ? u"E"_s : u"D"_s,
             employee ? QVariant(employeeKey) : QVariant(QMetaType(QMetaType::LongLong)), Secs(now),
             u""_s, number});
    if (!ins.next())
        throw StorageError("no key for the new settlement");
    const qint64 key = ins.value(0).toLongLong();
    ins.finish();
    // Marking first makes the choice of orders and their claim one step:
    // a racing settlement finds them taken. The department takes what the
    // employee settlements counted, so it adds up to them to the øre; a
    // delivered order no driver has settled yet waits for the next one.
    const QSqlQuery &mark =
        employee ? Run(u"UPDATE orders SET empz = ? WHERE department = ? AND driver = ?"
                       " AND delivered_at IS NOT NULL AND cancelled_at IS NULL AND empz IS NULL"_s,
                       {key, departmentKey, employeeKey})
                 : Run(u"UPDATE orders SET depaz = ? WHERE department = ? AND empz IS NOT NULL"
                       " AND delivered_at IS NOT NULL AND cancelled_at IS NULL AND depaz IS NULL"_s,
                       {key, departmentKey});
    if (mark.numRowsAffected() <= 0)
        return 0; // rolled back
    std::vector<Order> orders =
        ReadOrders(Run(u"SELECT "_s + kOrderColumns +
                           (employee ? u" WHERE o.empz = ? ORDER BY o.id"_s
                                     : u" WHERE o.depaz = ? ORDER BY o.id"_s),
                       {key}));
    for (Order &o : orders)
        LoadItems(o);
    const QStringList lines = report(number, orders);
    Run(u"UPDATE settlements SET report = ? WHERE id = ?"_s, {lines.join(u'\n'), key});
    tx.Commit();
    return number;
}

int SqlStorage::DeliveredNotCounted(qint64 departmentKey)
{
    QSqlQuery &q = Run(u"SELECT COUNT(*) FROM orders WHERE department = ?"
                       " AND delivered_at IS NOT NULL AND cancelled_at IS NULL AND empz IS NULL"_s,
                       {departmentKey});
    const int n = q.next() ? q.value(0).toInt() : 0;
    q.finish();
    return n;
}

std::optional<QStringList> SqlStorage::SettlementReport(qint64 departmentKey, SettlementKind kind,
                                                        qint64 number)
{
    QSqlQuery &q = Run(u"SELECT report FROM settlements WHERE number = ? AND department = ?"
                       " AND kind = ?"_s,
                       {number, departmentKey, kind == SettlementKind::Employee ? u"E"_s : u"D"_s});
    if (!q.next()) {
        q.finish();
        return std::nullopt;
    }
    const QString text = q.value(0).toString();
    q.finish();
    return text.split(u'\n');
}

std::vector<Order> SqlStorage::LatestOrders(qint64 departmentKey, int count)
{
    return ReadOrders(
        Run(u"SELECT "_s + kOrderColumns + u" WHERE o.department = ? ORDER BY o.id DESC LIMIT ?"_s,
            {departmentKey, count}));
}

std::vector<Order> SqlStorage::OrdersOfDay(qint64 departmentKey, int yyyymmdd)
{
    return ReadOrders(
        Run(u"SELECT "_s + kOrderColumns + u" WHERE o.department = ? AND o.day = ? ORDER BY o.id"_s,
            {departmentKey, yyyymmdd}));
}

Outcome SqlStorage::Cancel(qint64 departmentKey, qint64 orderKey, const QString &password,
                           const QDateTime &now)
{
    QSqlQuery &pw = Run(u"SELECT cancel_hash FROM departments WHERE id = ?"_s, {departmentKey});
    const QString hash = pw.next() ? pw.value(0).toString() : QString();
    pw.finish();
    // An empty cancellation password means cancelling is switched off. The
    // slow check runs before the write lock is taken: a guess must not hold
    // up every other writer of the database while it hashes.
    if (hash.isEmpty() || !PasswordMatches(hash, password))
        return Outcome::WrongPassword;
    Transaction tx(*this);
    const std::optional<Order> order = FindOrder(departmentKey, orderKey);
    if (!order)
        return Outcome::NotFound;
    // A delivered order stays: the driver handed its money in, and a
    // settlement report printed for it would no longer add up. The check is
    // in the update too, so a settlement racing this one is seen.
    if (order->Cancelled.isValid() || order->Delivered.isValid() ||
        order->DepartmentSettlement != 0)
        return Outcome::WrongState;
    QSqlQuery &q = Run(u"UPDATE orders SET cancelled_at = ? WHERE id = ? AND department = ?"
                       " AND cancelled_at IS NULL AND delivered_at IS NULL AND depaz IS NULL"_s,
                       {Secs(now), orderKey, departmentKey});
    if (q.numRowsAffected() != 1)
        return Outcome::WrongState;
    BumpList(departmentKey);
    tx.Commit();
    return Outcome::Done;
}

QString AmountProblem(const NewOrder &order)
{
    const QString limit = u" (0 to "_s + QString::number(MaxAmountOre / 100) + u" kr)"_s;
    if (order.DeliveryOre < 0 || order.DeliveryOre > MaxAmountOre)
        return u"the delivery is out of range"_s + limit;
    qint64 total = order.DeliveryOre;
    for (const OrderItem &item : order.Items) {
        if (item.Quantity < 1 || item.Quantity > 999)
            return u"the quantity of "_s + item.Text + u" is not 1 to 999"_s;
        if (item.PriceOre < 0 || item.PriceOre > MaxAmountOre)
            return u"the price of "_s + item.Text + u" is out of range"_s + limit;
        // Each term is at most 999 x MaxAmountOre, so the sum is checked
        // before it could overflow.
        total += item.PriceOre * item.Quantity;
        if (total > MaxAmountOre)
            return u"the order's total is out of range"_s + limit;
    }
    return QString();
}

std::unique_ptr<Storage> OpenStorage(const QString &url)
{
    return std::make_unique<SqlStorage>(url);
}

void ConfigurePostgres(QSqlDatabase &db, const QString &url)
{
    const QUrl u(url);
    if (!u.host().isEmpty())
        db.setHostName(u.host());
    if (u.port() > 0)
        db.setPort(u.port());
    if (!u.userName().isEmpty())
        db.setUserName(u.userName());
    if (!u.password().isEmpty())
        db.setPassword(u.password());
    db.setDatabaseName(u.path().mid(1));
    const QUrlQuery query(u);
    if (query.hasQueryItem(u"host"_s))
        db.setHostName(query.queryItemValue(u"host"_s, QUrl::FullyDecoded));
    // A database host that takes the connection but never answers (hung,
    // or behind a dead route) must not hold a request without end.
    db.setConnectOptions(u"connect_timeout="_s + QString::number(kConnectTimeoutS));
}

qint64 SteadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace server
