#pragma once

// The SQL storage's own parts, shared by its files (sqlstorage.cpp for the
// connection and the queries, schema.cpp, passwords.cpp); nothing else
// includes this.

#include "server/store/sqlitedirect.h"
#include "server/store/storage.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>

#include <map>
#include <memory>

namespace server {

enum class Dialect
{
    Sqlite,
    Postgres
};

// How long a statement waits for a lock held elsewhere: well inside the
// desk's 15 s, so a stuck writer elsewhere gives a clear fault in time.
constexpr int kLockWaitMs = 2000;

// Password hashing (passwords.cpp), for the queries that store and check them.
QString HashPassword(const QString &password);
QString HashCancelPassword(const QString &password);
void SpendAsMuchAsACheck(const QString &password);

class SqlStorage final : public Storage
{
public:
    explicit SqlStorage(const QString &url);
    ~SqlStorage() override;

    qint64 AddCompany(const QString &companyId, const QString &name) override;
    qint64 AddDepartment(const QString &companyId, int number, const QString &name,
                         const QString &password, const QString &cancelPassword) override;
    qint64 AddEmployee(qint64 departmentKey, int number, const QString &name,
                       const QString &mobile) override;
    qint64 AddOrder(qint64 departmentKey, const NewOrder &order, const QDateTime &created) override;
    void QueueOutgoing(qint64 departmentKey, const Outgoing &out) override;
    std::optional<Department> FindDepartment(const QString &companyId, int number) override;

    std::optional<Department> CheckPassword(const QString &companyId, int number,
                                            const QString &password) override;
    void RecordLogin(qint64 departmentKey, const QString &tag, const QDateTime &when,
                     const QString &address) override;
    bool HasLoginFrom(const QString &companyId, int number, const QString &address) override;
    GuessCount Guesses(const QString &target) override;
    void CountGuess(const QString &target, qint64 nowMs, qint64 forgetBeforeMs) override;
    bool TakeGuessTurn(const QString &target, qint64 expectedMs, qint64 nextMs) override;
    std::optional<Department> Authenticate(const QString &companyId, int number,
                                           const QString &password, const QString &tag, qint64 key,
                                           const QDateTime &pollAt) override;
    std::optional<Outgoing> TakeOutgoing(qint64 departmentKey) override;

    void Undelivered(qint64 departmentKey, const ListedOrderSink &row) override;
    void MarkListSeen(qint64 departmentKey, qint64 version) override;
    qint64 ClaimNextToPrint(qint64 departmentKey, const QDateTime &now, int claimSeconds,
                            qint64 found) override;
    Outcome ConfirmPrinted(qint64 departmentKey, qint64 orderKey, const QDateTime &now) override;
    std::optional<Order> FindOrder(qint64 departmentKey, qint64 orderKey) override;

    std::optional<Employee> EmployeeByNumber(qint64 departmentKey, int number) override;
    std::optional<Employee> EmployeeByKey(qint64 departmentKey, qint64 key) override;
    Outcome DriveOut(qint64 departmentKey, qint64 orderKey, qint64 employeeKey,
                     const QDateTime &now, std::optional<Employee> *previous) override;
    std::vector<Order> DrivenOutBy(qint64 departmentKey, qint64 employeeKey,
                                   const QString &shownTo) override;
    Outcome SettleDelivered(qint64 departmentKey, const std::vector<qint64> &orderKeys,
                            const QDateTime &now, const QString &shownTo) override;
    Outcome SetExtraDiscount(qint64 departmentKey, qint64 orderKey, int discount) override;

    qint64 MakeSettlement(qint64 departmentKey, SettlementKind kind, qint64 employeeKey,
                          const QDateTime &now, const ReportMaker &report) override;
    std::optional<QStringList> SettlementReport(qint64 departmentKey, SettlementKind kind,
                                                qint64 number) override;
    int DeliveredNotCounted(qint64 departmentKey) override;

    std::vector<Order> LatestOrders(qint64 departmentKey, int count) override;
    std::vector<Order> OrdersOfDay(qint64 departmentKey, int yyyymmdd) override;
    Outcome Cancel(qint64 departmentKey, qint64 orderKey, const QString &password,
                   const QDateTime &now) override;
    void BeginRequest(qint64 deadlineMs) override;
    void EndRequest() override;
    Recovery Recover() override;
    std::vector<WaitingToPrint> OrdersWaitingToPrint() override;
    void SetLockTimeout(int ms) override;

private:
    void SessionSettings();
    // The watchdog's watch over this connection for the request's deadline.
    void Watch();
    // The connection's socket, for the watchdog; after each open.
    void FindSocket();
    // Closes a connection the database dropped and opens it again (unless
    // the deadline has passed or the last attempt failed just now); false
    // when it stays closed.
    bool Reopen();
    // SQLite's own interface beside QtSql, on the connection now open.
    void OpenDirect();
    void HashStoredPasswords();
    // The slow check, remembered for the process: a desk sends its
    // password with every request, and only the first costs the hash.
    bool PasswordMatches(const QString &hash, const QString &password);
    // A prepared statement, kept for the life of the connection.
    QSqlQuery &Prepare(const QString &sql, const char *caller);
    // Prepares (cached), binds in order and runs; throws on failure. The
    // calling function names the statement in the log.
    QSqlQuery &Run(const QString &sql, const QVariantList &values = {},
                   const char *caller = __builtin_FUNCTION());
    void Exec(const QString &sql, const char *caller = __builtin_FUNCTION());
    // Before a statement: fails at once while the connection is closed, and
    // counts one that may commit a change.
    void Starting(const QString &sql, const char *caller);
    // After a statement that went through: the outage is over, and a slow
    // one is logged.
    void Finished(const QElapsedTimer &took, const char *caller);
    [[noreturn]] void Fail(const QString &what, const QSqlError &error);

    void Begin();
    void Commit();
    void Rollback();
    void Migrate();
    void BumpList(qint64 departmentKey);
    std::vector<Order> ReadOrders(QSqlQuery &q);
    void LoadItems(Order &order);
    // The columns of kDepartmentSelect, and the password hash after them.
    std::optional<Department> ReadDepartment(QSqlQuery &q, QString *passwordHash = nullptr);

    // Rolls back on scope exit unless committed.
    class Transaction
    {
    public:
        explicit Transaction(SqlStorage &s) : s_(s) { s_.Begin(); }
        ~Transaction()
        {
            if (!done_) {
                try {
                    s_.Rollback();
                } catch (const StorageError &) {
                }
            }
        }
        void Commit()
        {
            s_.Commit();
            done_ = true;
        }
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;

    private:
        SqlStorage &s_;
        bool done_ = false;
    };

    Dialect dialect_ = Dialect::Sqlite;
    QString name_;
    // Node-based, so a reference handed out stays valid while others are added.
    std::map<QString, std::unique_ptr<QSqlQuery>> cache_;
    // SQLite only: the statements of every request and of the long list.
    std::unique_ptr<SqliteDirect> direct_;
    int lockTimeoutMs_ = kLockWaitMs;

    // The connection is open (false after the database dropped it and it
    // could not be opened again yet).
    bool open_ = true;
    int socket_ = -1;
    qint64 reopenAt_ = 0;
    qint64 failedOpens_ = 0; // attempts to open the connection again that failed
    QString lastFailure_;
    qint64 deadlineMs_ = 0;
    // Statements that may have committed a change (a COMMIT, a write outside
    // a transaction), attempted or done, and their count at BeginRequest.
    quint64 writes_ = 0;
    quint64 writesAtBegin_ = 0;
    bool inTransaction_ = false;
    // The database's clock less ours, in seconds, read at each connect.
    double clockOffsetS_ = 0;
};

} // namespace server
