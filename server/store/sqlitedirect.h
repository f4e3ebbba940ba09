#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <map>

struct sqlite3;
struct sqlite3_stmt;

class QSqlDatabase;

// SQLite's own interface on the connection QtSql opened, for the few
// statements that run on every request or read thousands of rows: through
// QtSql each value becomes a QVariant and each text UTF-16, which costs more
// than SQLite's own work. Everything else stays on QtSql; both share the
// connection, its transactions and its busy timeout.
namespace server {

class SqliteDirect
{
public:
    // The connection behind db; nullptr when it is not an open SQLite one.
    static sqlite3 *HandleOf(const QSqlDatabase &db);

    explicit SqliteDirect(sqlite3 *db) : db_(db) {}
    ~SqliteDirect();
    SqliteDirect(const SqliteDirect &) = delete;
    SqliteDirect &operator=(const SqliteDirect &) = delete;

    // One run of a prepared statement. The statement is reset when the run
    // ends, so a half-read result never holds a read snapshot open.
    class Run
    {
    public:
        ~Run();
        Run(const Run &) = delete;
        Run &operator=(const Run &) = delete;

        Run &Bind(qint64 value);
        Run &Bind(const QString &text);
        // The next row; false at the end. Throws StorageBusy or StorageError.
        bool Next();
        bool IsNull(int column) const;
        qint64 Int(int column) const;
        // Valid until the next call of Next().
        QByteArrayView Text(int column) const;

    private:
        friend class SqliteDirect;
        Run(SqliteDirect &owner, sqlite3_stmt *stmt) : owner_(owner), stmt_(stmt) {}
        SqliteDirect &owner_;
        sqlite3_stmt *stmt_;
        int bound_ = 0;
    };

    // Prepares sql once per connection ("?" placeholders, as with QtSql).
    Run Start(const QString &sql);
    // Drops every prepared statement, before the connection closes.
    void Clear();

private:
    [[noreturn]] void Fail(const char *what, int code) const;

    sqlite3 *db_;
    std::map<QString, sqlite3_stmt *> statements_;
};

} // namespace server
