#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QSqlDatabase;

// Everything the order server knows lives behind this interface, in one
// database. A process keeps no state of its own, so several servers can
// share one PostgreSQL database behind a load balancer.
namespace server {

// A database failure (connection lost, constraint broken, schema too new).
// The request that met it is answered with a message and no data.
class StorageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Another connection holds the lock the request needed for longer than the
// lock timeout. Nothing of the failed statement was done.
class StorageBusy : public StorageError
{
public:
    using StorageError::StorageError;
};

struct Department
{
    qint64 Key = 0; // the department key the desk sends back in <r>
    QString CompanyId;
    QString CompanyName;
    int Number = 0;
    QString Name;
    // The undelivered list changes version on every change; the version
    // the department saw at its last UNDELIV tells the desk to reload.
    qint64 ListVersion = 0;
    qint64 SeenVersion = 0;
    // Something waits in the queue for the department's next reply.
    bool HasOutgoing = false;
    // The order a poll would claim (0 for none) when Authenticate was asked
    // to look for it; -1 when it was not.
    qint64 NextToPrint = -1;
};

struct Employee
{
    qint64 Key = 0;
    qint64 DepartmentKey = 0;
    int Number = 0;
    QString Name;
    QString Mobile;
};

// The most any one amount may be: a unit price, the delivery, an order's
// total. Far above any real order, and the sums of a settlement of such
// orders still fit in 64 bits to the øre.
constexpr qint64 MaxAmountOre = 1'000'000'000;

struct OrderItem
{
    int Quantity = 1;
    QString Text;
    qint64 PriceOre = 0; // per unit
};

struct NewOrder
{
    QString Customer;
    QString Address;
    QString Phone;
    QString MapRef;
    QString Payment; // "Kontant", "Kort", "Faktura"...
    QString Comment;
    std::vector<OrderItem> Items;
    qint64 DeliveryOre = 0;
};

// Why an order cannot be stored as it is (a price below zero or above
// MaxAmountOre, a quantity outside 1 to 999, a total above MaxAmountOre);
// empty when it can.
QString AmountProblem(const NewOrder &order);

struct Order : NewOrder
{
    qint64 Key = 0;
    qint64 DepartmentKey = 0;
    QDateTime Created;
    qint64 AmountOre = 0;  // items and delivery, before the extra discount
    int ExtraDiscount = 0; // whole kroner
    bool Printed = false;
    qint64 DriverKey = 0;
    int DriverNumber = 0;
    QString DriverName;
    QDateTime DrivenOut; // invalid while not driven out
    QDateTime Delivered; // invalid while not settled
    QDateTime Cancelled; // invalid while not cancelled
    qint64 EmployeeSettlement = 0;
    qint64 DepartmentSettlement = 0;
};

// An undelivered order as its list shows it. The texts are the database's
// own UTF-8 bytes, valid only while the row is being handed over.
struct ListedOrder
{
    qint64 Key = 0;
    qint64 CreatedSecs = 0; // since the epoch
    QByteArrayView Address;
    QByteArrayView MapRef;
    qint64 AmountOre = 0;
    int ExtraDiscount = 0;
};

struct Outgoing
{
    QString Message; // <4>, empty when none
    int Order = 0;   // <6>: 1 end the program, 2 update it
};

enum class SettlementKind
{
    Employee,
    Department
};

enum class Outcome
{
    Done,
    NotFound,   // no such order or employee in this department
    WrongState, // e.g. already delivered or cancelled
    WrongPassword,
    Invalid, // a value out of range
    Changed, // not as the asking desk was shown it: it must look again
};

struct WaitingToPrint
{
    QString CompanyId;
    int Department = 0;
    qint64 Orders = 0;
};

class Storage
{
public:
    virtual ~Storage() = default;

    // Setting up (the command line and the tests).
    virtual qint64 AddCompany(const QString &companyId, const QString &name) = 0;
    // Adds the company on the fly when it is not there yet.
    virtual qint64 AddDepartment(const QString &companyId, int number, const QString &name,
                                 const QString &password, const QString &cancelPassword) = 0;
    virtual qint64 AddEmployee(qint64 departmentKey, int number, const QString &name,
                               const QString &mobile) = 0;
    // Throws StorageError with AmountProblem's text for amounts out of range.
    virtual qint64 AddOrder(qint64 departmentKey, const NewOrder &order,
                            const QDateTime &created) = 0;
    virtual void QueueOutgoing(qint64 departmentKey, const Outgoing &out) = 0;
    virtual std::optional<Department> FindDepartment(const QString &companyId, int number) = 0;

    // Login and the check of every later request. Passwords are kept as
    // slow salted hashes and compared as the desk sends them, with "+" read
    // as a blank.
    virtual std::optional<Department> CheckPassword(const QString &companyId, int number,
                                                    const QString &password) = 0;
    // The address is the client's: a burst of logins pushes out older
    // logins, but never the newest one handed to each address, so the desks
    // at work stay logged in.
    virtual void RecordLogin(qint64 departmentKey, const QString &tag, const QDateTime &when,
                             const QString &address = {}) = 0;
    // A login of the department handed to this address is still held: the
    // address is a desk of the department's, not a stranger.
    virtual bool HasLoginFrom(const QString &companyId, int number, const QString &address) = 0;

    // Wrong passwords per target (a department's login or cancellation),
    // shared by every server on the database; times in wall-clock ms.
    struct GuessCount
    {
        int Failures = 0;
        qint64 LastFailureMs = 0;
        qint64 NextMs = 0; // the next turn, 0 before the first
    };
    virtual GuessCount Guesses(const QString &target) = 0;
    // One more failure; a count last touched before forgetBeforeMs starts
    // afresh.
    virtual void CountGuess(const QString &target, qint64 nowMs, qint64 forgetBeforeMs) = 0;
    // Moves the next turn from expectedMs to nextMs; false when someone
    // else moved it first.
    virtual bool TakeGuessTurn(const QString &target, qint64 expectedMs, qint64 nextMs) = 0;
    // Gives the key, the list versions and HasOutgoing; the names stay
    // empty (no command needs them, and this runs for every request). With
    // a valid pollAt also NextToPrint as ClaimNextToPrint would find it then:
    // the poll, the desks' most frequent request, then reads once.
    virtual std::optional<Department> Authenticate(const QString &companyId, int number,
                                                   const QString &password, const QString &tag,
                                                   qint64 key, const QDateTime &pollAt = {}) = 0;
    // The oldest queued message or order for the department, taken off the
    // queue so that exactly one reply carries it.
    virtual std::optional<Outgoing> TakeOutgoing(qint64 departmentKey) = 0;

    // The new-orders screen, in order of the key. The list is read whole at
    // every reload, so each row is handed over as it is read, with only
    // what the list shows.
    using ListedOrderSink = std::function<void(const ListedOrder &)>;
    virtual void Undelivered(qint64 departmentKey, const ListedOrderSink &row) = 0;
    virtual void MarkListSeen(qint64 departmentKey, qint64 version) = 0;
    // The next order nobody has confirmed as printed; it is held for the
    // asking desk for claimSeconds so that a racing poll takes the next.
    // found is the Department's NextToPrint, when looked up just before.
    virtual qint64 ClaimNextToPrint(qint64 departmentKey, const QDateTime &now, int claimSeconds,
                                    qint64 found = -1) = 0;
    virtual Outcome ConfirmPrinted(qint64 departmentKey, qint64 orderKey, const QDateTime &now) = 0;
    virtual std::optional<Order> FindOrder(qint64 departmentKey, qint64 orderKey) = 0;

    // Drivers.
    virtual std::optional<Employee> EmployeeByNumber(qint64 departmentKey, int number) = 0;
    virtual std::optional<Employee> EmployeeByKey(qint64 departmentKey, qint64 key) = 0;
    // An order already out with another driver moves to this one (a wrong
    // key must be correctable); *previous then gets that driver.
    virtual Outcome DriveOut(qint64 departmentKey, qint64 orderKey, qint64 employeeKey,
                             const QDateTime &now, std::optional<Employee> *previous = nullptr) = 0;
    // With a login tag, the list is remembered for that login as it was
    // read, so that its settlement charges what its desk showed.
    virtual std::vector<Order> DrivenOutBy(qint64 departmentKey, qint64 employeeKey,
                                           const QString &shownTo = QString()) = 0;
    // All or nothing: every order must be out with a driver and unsettled.
    // With a login tag, also as that login's last list showed it (driver,
    // amount, extra discount), else Changed and nothing is settled.
    virtual Outcome SettleDelivered(qint64 departmentKey, const std::vector<qint64> &orderKeys,
                                    const QDateTime &now, const QString &shownTo = QString()) = 0;
    virtual Outcome SetExtraDiscount(qint64 departmentKey, qint64 orderKey, int discount) = 0;

    // Settlements: an employee settlement takes the employee's delivered
    // orders not yet in one; a department settlement takes the orders
    // counted in employee settlements and not yet in a department
    // settlement, so that it adds up to exactly those. Hands them to report
    // for the printout with the settlement's number (each department and
    // kind counts its own), stores both and gives the number; 0 when there
    // was nothing.
    using ReportMaker =
        std::function<QStringList(qint64 settlementKey, const std::vector<Order> &orders)>;
    virtual qint64 MakeSettlement(qint64 departmentKey, SettlementKind kind, qint64 employeeKey,
                                  const QDateTime &now, const ReportMaker &report) = 0;
    virtual std::optional<QStringList> SettlementReport(qint64 departmentKey, SettlementKind kind,
                                                        qint64 number) = 0;
    // Delivered orders that no employee settlement has counted yet.
    virtual int DeliveredNotCounted(qint64 departmentKey) = 0;

    // History: the latest count orders, or those of one day (yyyymmdd).
    virtual std::vector<Order> LatestOrders(qint64 departmentKey, int count) = 0;
    virtual std::vector<Order> OrdersOfDay(qint64 departmentKey, int yyyymmdd) = 0;
    // A delivered order stays: its money was handed in and belongs to the
    // driver's settlement (WrongState).
    virtual Outcome Cancel(qint64 departmentKey, qint64 orderKey, const QString &password,
                           const QDateTime &now) = 0;

    // The database work of one request (or command) must be done by
    // deadlineMs (SteadyNowMs; 0 for no limit): a call still waiting for
    // the database then fails, so a database that hangs cannot hold the
    // request past it, and a claim is only made in time. EndRequest lifts
    // the limit.
    virtual void BeginRequest(qint64 deadlineMs) = 0;
    virtual void EndRequest() = 0;

    // What Recover found.
    enum class Recovery
    {
        StatementFailed, // the connection is fine: the statement itself failed
        // The connection was lost and is open again, and the request since
        // BeginRequest can have committed nothing: it may run once more.
        Reconnected,
        // The connection was lost, and is not open again (the database is
        // unreachable) or the request may have committed something.
        Lost,
    };

    // Every department with orders no desk has confirmed as printed, for
    // the monitoring figures.
    virtual std::vector<WaitingToPrint> OrdersWaitingToPrint() = 0;

    // After a StorageError: makes the connection usable for the next
    // request, opening it anew when the database server dropped it. A lost
    // connection is logged here, once for an outage of the whole process.
    virtual Recovery Recover() = 0;
    // How long a statement waits for a lock another connection holds before
    // it fails with StorageBusy (2 s unless set).
    virtual void SetLockTimeout(int ms) = 0;
};

// "postgresql://user:pass@host:port/db" (or "postgres://"), anything else a
// SQLite file. Creates or migrates the schema. Each Storage owns its own
// database connection and is used by one thread at a time.
std::unique_ptr<Storage> OpenStorage(const QString &url);

// The schema version this build writes.
int SchemaVersion();

// Milliseconds of a steady clock, for BeginRequest's deadline.
qint64 SteadyNowMs();

// Points a QPSQL connection at the server, user and database a
// "postgresql://" URL names ("?host=/dir" reaches a socket directory).
void ConfigurePostgres(QSqlDatabase &db, const QString &url);

} // namespace server
