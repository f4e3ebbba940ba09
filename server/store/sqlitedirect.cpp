/*
 * Runs statements through SQLite's C interface on the connection QtSql already opened. HandleOf
 * pulls the sqlite3 pointer out of the driver's QVariant. Start prepares each SQL text once,
 * caches it by that text, and hands back a Run. A Run binds parameters in call order, steps
 * through rows, and resets the statement when it is destroyed. Failures are thrown as StorageBusy
 * for BUSY or LOCKED and as StorageError otherwise.
 */
#include "server/store/sqlitedirect.h"

#include "server/store/storage.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace server {

sqlite3 *SqliteDirect::HandleOf(const QSqlDatabase &db)
{
    if (!db.isOpen() || !db.driver())
        return nullptr;
    // QSQLITE hands out its connection as a QVariant of "sqlite3*". The
    // plugin is linked against the system's libsqlite3, as this library is,
    // so both speak to one copy of SQLite.
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    // The QVariant stores the sqlite3 pointer itself, so constData points at that pointer and is
    // dereferenced once.
    return *static_cast<sqlite3 *const *>(v.constData());
}

SqliteDirect::~SqliteDirect()
{
    Clear();
}

void SqliteDirect::Clear()
{
    for (auto &entry : statements_)
        sqlite3_finalize(entry.second);
    statements_.clear();
}

void SqliteDirect::Fail(const char *what, int code) const
{
    const std::string text = std::string(what) + ": " + sqlite3_errmsg(db_);
    // BUSY and LOCKED: another connection holds the lock, nothing was done.
    const int primary = code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        throw StorageBusy(text);
    throw StorageError(text);
}

SqliteDirect::Run SqliteDirect::Start(const QString &sql)
{
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        const QByteArray utf8 = sql.toUtf8();
        sqlite3_stmt *stmt = nullptr;
        const int rc = sqlite3_prepare_v3(db_, utf8.constData(), int(utf8.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            // Fail throws, so the statement is finalized first and never enters the cache; the
            // next Start prepares it again.
            sqlite3_finalize(stmt);
            Fail("prepare", rc);
        }
        it = statements_.emplace(sql, stmt).first;
    }
    return Run(*this, it->second);
}

SqliteDirect::Run::~Run()
{
    sqlite3_reset(stmt_);
    // Clearing the bindings stops a later run from silently reusing the values bound by this one.
    sqlite3_clear_bindings(stmt_);
}

SqliteDirect::Run &SqliteDirect::Run::Bind(qint64 value)
{
    // Parameters are numbered from 1, so the first Bind of a run fills parameter 1.
    const int rc = sqlite3_bind_int64(stmt_, ++bound_, value);
    if (rc != SQLITE_OK)
        owner_.Fail("bind", rc);
    return *this;
}

SqliteDirect::Run &SqliteDirect::Run::Bind(const QString &text)
{
    // Texts are never NULL here, as on the QtSql side.
    const void *data =
        text.isNull() ? static_cast<const void *>(u"") : static_cast<const void *>(text.utf16());
    // The length is in bytes, two per UTF-16 unit. TRANSIENT makes SQLite copy the text, because
    // the QString may not outlive the run.
    const int rc =
        sqlite3_bind_text16(stmt_, ++bound_, data, int(text.size() * 2), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        owner_.Fail("bind", rc);
    return *this;
}

bool SqliteDirect::Run::Next()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    owner_.Fail("step", rc);
}

bool SqliteDirect::Run::IsNull(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

qint64 SqliteDirect::Run::Int(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

QByteArrayView SqliteDirect::Run::Text(int column) const
{
    // column_bytes is called after column_text, so it counts the UTF-8 bytes of that text.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    return QByteArrayView(text, sqlite3_column_bytes(stmt_, column));
}

} // namespace server
