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
    virtual qint64 AddOrder(qint64 departmentKey, const NewOrder &order,
                            const QDateTime &created) = 0;
    virtual void QueueOutgoing(qint64 departmentKey, const Outgoing &out) = 0;
    virtual std::optional<Department> FindDepartment(const QString &companyId, int number) = 0;

    // Login and the check of every later request. Passwords are kept as
    // slow salted hashes and compared as the desk sends them, with "+" read
    // as a blank.
    virtual std::optional<Department> CheckPassword(const QString &companyId, int number,
                                                    const QString &password) = 0;
    virtual void RecordLogin(qint64 departmentKey, const QString &tag, const QDateTime &when) = 0;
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
    virtual Outcome DriveOut(qint64 departmentKey, qint64 orderKey, qint64 employeeKey,
                             const QDateTime &now) = 0;
    virtual std::vector<Order> DrivenOutBy(qint64 departmentKey, qint64 employeeKey) = 0;
    // All or nothing: every order must be out with a driver and unsettled.
    virtual Outcome SettleDelivered(qint64 departmentKey, const std::vector<qint64> &orderKeys,
                                    const QDateTime &now) = 0;
    virtual Outcome SetExtraDiscount(qint64 departmentKey, qint64 orderKey, int discount) = 0;

    // Settlements: takes every delivered order not yet in a settlement of
    // that kind (for the employee's own orders with Employee), hands them to
    // report for the printout, and stores both. 0 when there was nothing.
    using ReportMaker =
        std::function<QStringList(qint64 settlementKey, const std::vector<Order> &orders)>;
    virtual qint64 MakeSettlement(qint64 departmentKey, SettlementKind kind, qint64 employeeKey,
                                  const QDateTime &now, const ReportMaker &report) = 0;
    virtual std::optional<QStringList> SettlementReport(qint64 departmentKey, SettlementKind kind,
                                                        qint64 key) = 0;

    // History: the latest count orders, or those of one day (yyyymmdd).
    virtual std::vector<Order> LatestOrders(qint64 departmentKey, int count) = 0;
    virtual std::vector<Order> OrdersOfDay(qint64 departmentKey, int yyyymmdd) = 0;
    virtual Outcome Cancel(qint64 departmentKey, qint64 orderKey, const QString &password,
                           const QDateTime &now) = 0;

    // Every department with orders no desk has confirmed as printed, for
    // the monitoring figures.
    virtual std::vector<WaitingToPrint> OrdersWaitingToPrint() = 0;

    // After a StorageError: makes the connection usable for the next
    // request, opening it anew when the database server dropped it.
    virtual void Recover() = 0;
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

// Points a QPSQL connection at the server, user and database a
// "postgresql://" URL names ("?host=/dir" reaches a socket directory).
void ConfigurePostgres(QSqlDatabase &db, const QString &url);

} // namespace server
