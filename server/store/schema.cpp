#include "server/store/sqlinternal.h"

#include <QSqlDatabase>

using namespace Qt::StringLiterals;

namespace server {

namespace {

// Each schema step is applied once, in order, inside one transaction; the
// table schema_version records how far a database has come. {ID} stands for
// the dialect's auto-numbered key column, {MAX} for MaxAmountOre; a
// statement that begins with {SQLITE} or {PG} runs on that dialect only.
const std::vector<std::vector<QString>> &Migrations()
{
    static const std::vector<std::vector<QString>> steps = {
        {
            u"CREATE TABLE companies (id {ID}, company_id TEXT NOT NULL UNIQUE,"
            " name TEXT NOT NULL)"_s,
            u"CREATE TABLE departments (id {ID}, company BIGINT NOT NULL REFERENCES companies(id),"
            " number INTEGER NOT NULL, name TEXT NOT NULL, password TEXT NOT NULL,"
            " cancel_password TEXT NOT NULL, list_version BIGINT NOT NULL DEFAULT 1,"
            " seen_version BIGINT NOT NULL DEFAULT 0, UNIQUE (company, number))"_s,
            u"CREATE TABLE logins (tag TEXT PRIMARY KEY,"
            " department BIGINT NOT NULL REFERENCES departments(id), created BIGINT NOT NULL)"_s,
            u"CREATE INDEX logins_department ON logins (department, created)"_s,
            u"CREATE TABLE outgoing (id {ID}, department BIGINT NOT NULL REFERENCES "
            u"departments(id),"
            " message TEXT NOT NULL, order_code INTEGER NOT NULL)"_s,
            u"CREATE INDEX outgoing_department ON outgoing (department, id)"_s,
            u"CREATE TABLE employees (id {ID},"
            " department BIGINT NOT NULL REFERENCES departments(id), number INTEGER NOT NULL,"
            " name TEXT NOT NULL, mobile TEXT NOT NULL, UNIQUE (department, number))"_s,
            u"CREATE TABLE orders (id {ID}, department BIGINT NOT NULL REFERENCES departments(id),"
            " created BIGINT NOT NULL, day INTEGER NOT NULL, customer TEXT NOT NULL,"
            " address TEXT NOT NULL, phone TEXT NOT NULL, mapref TEXT NOT NULL,"
            " payment TEXT NOT NULL, comment TEXT NOT NULL, delivery_ore BIGINT NOT NULL,"
            " amount_ore BIGINT NOT NULL, xdiscount INTEGER NOT NULL DEFAULT 0,"
            " printed INTEGER NOT NULL DEFAULT 0, claimed_until BIGINT NOT NULL DEFAULT 0,"
            " driver BIGINT REFERENCES employees(id), driven_at BIGINT, delivered_at BIGINT,"
            " cancelled_at BIGINT, empz BIGINT, depaz BIGINT)"_s,
            u"CREATE INDEX orders_department ON orders (department, id)"_s,
            u"CREATE INDEX orders_day ON orders (department, day)"_s,
            u"CREATE INDEX orders_unprinted ON orders (department, printed, id)"_s,
            u"CREATE TABLE order_items (order_id BIGINT NOT NULL REFERENCES orders(id),"
            " line INTEGER NOT NULL, quantity INTEGER NOT NULL, text TEXT NOT NULL,"
            " price_ore BIGINT NOT NULL, PRIMARY KEY (order_id, line))"_s,
            u"CREATE TABLE settlements (id {ID},"
            " department BIGINT NOT NULL REFERENCES departments(id), kind TEXT NOT NULL,"
            " employee BIGINT, created BIGINT NOT NULL, report TEXT NOT NULL)"_s,
        },
        {
            // Passwords as slow salted hashes; HashStoredPasswords moves the
            // plain texts over and blanks them.
            u"ALTER TABLE departments ADD COLUMN password_hash TEXT NOT NULL DEFAULT ''"_s,
            u"ALTER TABLE departments ADD COLUMN cancel_hash TEXT NOT NULL DEFAULT ''"_s,
            // Logins kept in the order they were handed out: many in one
            // second must not push out a random one of them.
            u"CREATE TABLE logins_v2 (id {ID}, tag TEXT NOT NULL UNIQUE,"
            " department BIGINT NOT NULL REFERENCES departments(id), created BIGINT NOT NULL)"_s,
            u"INSERT INTO logins_v2 (tag, department, created)"
            " SELECT tag, department, created FROM logins ORDER BY created, tag"_s,
            u"DROP TABLE logins"_s,
            u"ALTER TABLE logins_v2 RENAME TO logins"_s,
            u"CREATE INDEX logins_department ON logins (department, id)"_s,
        },
        {
            // Partial indexes holding only what is still open, so the calls
            // a desk makes all day cost the same after years of history:
            // the undelivered list and the orders out with a driver...
            u"CREATE INDEX IF NOT EXISTS orders_open ON orders (department, id)"
            " WHERE delivered_at IS NULL AND cancelled_at IS NULL"_s,
            // ...the orders still to be printed...
            u"DROP INDEX IF EXISTS orders_unprinted"_s,
            u"CREATE INDEX IF NOT EXISTS orders_to_print ON orders (department, id)"
            " WHERE printed = 0 AND cancelled_at IS NULL"_s,
            // ...the delivered orders not yet in a settlement...
            u"CREATE INDEX IF NOT EXISTS orders_empz_open ON orders (department, driver)"
            " WHERE delivered_at IS NOT NULL AND cancelled_at IS NULL AND empz IS NULL"_s,
            u"CREATE INDEX IF NOT EXISTS orders_depaz_open ON orders (department)"
            " WHERE delivered_at IS NOT NULL AND cancelled_at IS NULL AND depaz IS NULL"_s,
            // ...and the orders of one settlement, for its report.
            u"CREATE INDEX IF NOT EXISTS orders_empz ON orders (empz) WHERE empz IS NOT NULL"_s,
            u"CREATE INDEX IF NOT EXISTS orders_depaz ON orders (depaz) WHERE depaz IS NOT NULL"_s,
        },
        {
            // Each department counts its own settlements of each kind, so a
            // report's number tells nothing about the rest of the chain; the
            // numbers given so far stay, and each count goes on from them.
            u"ALTER TABLE settlements ADD COLUMN number BIGINT"_s,
            u"UPDATE settlements SET number = id"_s,
            u"CREATE UNIQUE INDEX settlements_number ON settlements (department, kind, number)"_s,
            u"ALTER TABLE departments ADD COLUMN last_empz BIGINT NOT NULL DEFAULT 0"_s,
            u"ALTER TABLE departments ADD COLUMN last_depaz BIGINT NOT NULL DEFAULT 0"_s,
            u"UPDATE departments SET"
            " last_empz = COALESCE((SELECT MAX(number) FROM settlements s"
            " WHERE s.department = departments.id AND s.kind = 'E'), 0),"
            " last_depaz = COALESCE((SELECT MAX(number) FROM settlements s"
            " WHERE s.department = departments.id AND s.kind = 'D'), 0)"_s,
            // What each login's last delivery settlement list showed, so its
            // settlement charges that or nothing.
            u"ALTER TABLE logins ADD COLUMN driveback TEXT NOT NULL DEFAULT ''"_s,
            // Amounts the reports can add up: whatever way a row comes in.
            // Rows stored before stay as they are (the layout copes).
            u"{SQLITE}CREATE TRIGGER order_items_amounts BEFORE INSERT ON order_items"
            " WHEN typeof(NEW.price_ore) <> 'integer' OR NEW.price_ore NOT BETWEEN 0 AND {MAX}"
            " OR NEW.quantity NOT BETWEEN 1 AND 999"
            " BEGIN SELECT RAISE(ABORT, 'order line amount out of range'); END"_s,
            u"{SQLITE}CREATE TRIGGER orders_amounts BEFORE INSERT ON orders"
            " WHEN typeof(NEW.amount_ore) <> 'integer' OR typeof(NEW.delivery_ore) <> 'integer'"
            " OR NEW.amount_ore NOT BETWEEN 0 AND {MAX} OR NEW.delivery_ore NOT BETWEEN 0 AND {MAX}"
            " BEGIN SELECT RAISE(ABORT, 'order amount out of range'); END"_s,
            u"{SQLITE}CREATE TRIGGER orders_discount BEFORE UPDATE OF xdiscount ON orders"
            " WHEN NEW.xdiscount NOT BETWEEN 0 AND 9999 OR NEW.xdiscount * 100 > NEW.amount_ore"
            " BEGIN SELECT RAISE(ABORT, 'extra discount out of range'); END"_s,
            u"{PG}ALTER TABLE order_items ADD CONSTRAINT order_items_amounts"
            " CHECK (price_ore BETWEEN 0 AND {MAX} AND quantity BETWEEN 1 AND 999) NOT VALID"_s,
            u"{PG}ALTER TABLE orders ADD CONSTRAINT orders_amounts"
            " CHECK (amount_ore BETWEEN 0 AND {MAX} AND delivery_ore BETWEEN 0 AND {MAX}"
            " AND xdiscount BETWEEN 0 AND 9999 AND xdiscount * 100 <= amount_ore) NOT VALID"_s,
        },
        {
            // Which address each login went to, so a burst of logins cannot
            // push out the desks at work; logins from before are one group.
            u"ALTER TABLE logins ADD COLUMN address TEXT NOT NULL DEFAULT ''"_s,
            // Wrong passwords per department, counted by every server of a
            // chain together.
            u"CREATE TABLE IF NOT EXISTS guesses (target TEXT PRIMARY KEY,"
            " failures INTEGER NOT NULL, last_failure BIGINT NOT NULL,"
            " next_at BIGINT NOT NULL DEFAULT 0)"_s,
        },
    };
    return steps;
}

// The schema step after which stored plain passwords are hashed.
constexpr size_t kHashPasswordsStep = 1;
} // namespace

void SqlStorage::Migrate()
{
    Exec(u"CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"_s);
    Transaction tx(*this);
    if (dialect_ == Dialect::Postgres)
        Exec(u"SELECT pg_advisory_xact_lock(7290233)"_s);
    int version = 0;
    {
        QSqlQuery q(QSqlDatabase::database(name_, false));
        if (!q.exec(u"SELECT MAX(version) FROM schema_version"_s))
            Fail(u"schema version"_s, q.lastError());
        if (q.next())
            version = q.value(0).toInt();
    }
    const auto &steps = Migrations();
    if (version > int(steps.size()))
        throw StorageError("the database was written by a newer krvserver");
    const QString id = dialect_ == Dialect::Sqlite
                           ? u"INTEGER PRIMARY KEY AUTOINCREMENT"_s
                           : u"BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"_s;
    const QString mine = dialect_ == Dialect::Sqlite ? u"{SQLITE}"_s : u"{PG}"_s;
    const QString other = dialect_ == Dialect::Sqlite ? u"{PG}"_s : u"{SQLITE}"_s;
    for (size_t step = size_t(version); step < steps.size(); ++step) {
        for (QString sql : steps[step]) {
            if (sql.startsWith(other))
                continue;
            if (sql.startsWith(mine))
                sql.remove(0, mine.size());
            Exec(sql.replace(u"{ID}"_s, id).replace(u"{MAX}"_s, QString::number(MaxAmountOre)));
        }
        if (step == kHashPasswordsStep)
            HashStoredPasswords();
    }
    if (version < int(steps.size())) {
        Exec(u"DELETE FROM schema_version"_s);
        Exec(u"INSERT INTO schema_version (version) VALUES ("_s + QString::number(steps.size()) +
             u")"_s);
    }
    tx.Commit();
}

int SchemaVersion()
{
    return int(Migrations().size());
}

} // namespace server
