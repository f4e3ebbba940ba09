#include "server/store/backup.h"

#include "server/store/storage.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <sqlite3.h>

#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;

namespace server {

namespace {

// A lock held by a writer is waited for this long before a step gives up.
constexpr int kBusyTimeoutMs = 10000;

struct SqliteClose
{
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;

// Opens an existing file only: a mistyped path must not leave an empty
// database behind and be copied or checked as if it were the real one.
SqliteHandle OpenExisting(const QString &path, int flags, QString *error)
{
    if (!QFileInfo(path).isFile()) {
        *error = u"no database file "_s + path;
        return nullptr;
    }
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, flags, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        *error = u"cannot open "_s + path + u": "_s +
                 QString::fromUtf8(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return db;
}

QString LastError(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

QString ShellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(u"'"_s, u"'\\''"_s);
    return u'\'' + quoted + u'\'';
}

// Runs sql and gives the first column of every row; false on an error.
bool Column(sqlite3 *db, const char *sql, QStringList *rows, QString *error)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        *error = LastError(db);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        rows->append(text ? QString::fromUtf8(text) : QString());
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        *error = LastError(db);
        return false;
    }
    return true;
}

void CheckVersion(int version, int expected, CheckResult &r)
{
    if (version > expected) {
        r.Ok = false;
        r.Lines << u"schema version %1: written by a newer krvserver (this one writes %2)"_s
                       .arg(version)
                       .arg(expected);
    } else if (version < expected) {
        r.Lines << u"schema version %1: krvserver brings it to %2 when it next opens it"_s
                       .arg(version)
                       .arg(expected);
    } else {
        r.Lines << u"schema version %1: current"_s.arg(version);
    }
}

CheckResult CheckSqlite(const QString &path, int expected)
{
    CheckResult r;
    QString error;
    const SqliteHandle db = OpenExisting(path, SQLITE_OPEN_READONLY, &error);
    if (!db) {
        r.Lines << error;
        return r;
    }
    QStringList rows;
    if (!Column(db.get(), "PRAGMA integrity_check", &rows, &error)) {
        r.Lines << u"integrity: "_s + error;
        return r;
    }
    r.Ok = rows == QStringList{u"ok"_s};
    if (r.Ok) {
        r.Lines << u"integrity: ok"_s;
    } else {
        for (const QString &row : rows)
            r.Lines << u"integrity: "_s + row;
    }
    rows.clear();
    if (!Column(db.get(), "PRAGMA foreign_key_check", &rows, &error)) {
        r.Ok = false;
        r.Lines << u"foreign keys: "_s + error;
    } else if (!rows.isEmpty()) {
        r.Ok = false;
        r.Lines << u"foreign keys: %1 rows point at rows that are gone"_s.arg(rows.size());
    } else {
        r.Lines << u"foreign keys: ok"_s;
    }
    rows.clear();
    if (!Column(db.get(), "SELECT MAX(version) FROM schema_version", &rows, &error) ||
        rows.value(0).isEmpty()) {
        r.Ok = false;
        r.Lines << u"schema version: none; not a krvserver database"_s;
        return r;
    }
    CheckVersion(rows.value(0).toInt(), expected, r);
    return r;
}

CheckResult CheckPostgres(const QString &url, int expected)
{
    CheckResult r;
    const QString name = u"krv-check-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QPSQL"_s, name);
        ConfigurePostgres(db, url);
        if (!db.open()) {
            r.Lines << u"cannot connect: "_s + db.lastError().text();
        } else {
            QSqlQuery q(db);
            if (!q.exec(u"SELECT MAX(version) FROM schema_version"_s) || !q.next() || q.isNull(0)) {
                r.Lines << u"schema version: none; not a krvserver database"_s;
            } else {
                r.Ok = true;
                r.Lines << u"connection: ok"_s;
                CheckVersion(q.value(0).toInt(), expected, r);
                r.Lines << u"integrity: PostgreSQL's own checks (pg_amcheck) cover the pages"_s;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return r;
}

} // namespace

bool IsPostgresDatabase(const QString &db)
{
    return db.startsWith(u"postgresql://"_s) || db.startsWith(u"postgres://"_s);
}

bool BackupSqlite(const QString &source, const QString &target, QString *error)
{
    const QFileInfo from(source), to(target);
    if (to.exists() && from.exists() && from.canonicalFilePath() == to.canonicalFilePath()) {
        *error = u"the backup would replace the database itself"_s;
        return false;
    }
    if (to.exists() && !to.isFile()) {
        *error = target + u" is not a file"_s;
        return false;
    }
    const SqliteHandle src = OpenExisting(source, SQLITE_OPEN_READWRITE, error);
    if (!src)
        return false;
    // Written beside the target and renamed over it at the end, so an
    // earlier backup of that name stays whole until the new one is.
    const QString part = to.absolutePath() + u"/."_s + to.fileName() + u".part"_s;
    QFile::remove(part);
    sqlite3 *rawDst = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(part).constData(), &rawDst,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteHandle dst(rawDst);
    if (rc != SQLITE_OK) {
        *error = u"cannot write "_s + target + u": "_s +
                 QString::fromUtf8(rawDst ? sqlite3_errmsg(rawDst) : sqlite3_errstr(rc));
        QFile::remove(part);
        return false;
    }
    // One step over every page copies under one read transaction: a
    // snapshot of one moment, which WAL lets the writers go on beside.
    sqlite3_backup *backup = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
    int step = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    for (int tries = 0; (step == SQLITE_BUSY || step == SQLITE_LOCKED) && tries < 100; ++tries) {
        sqlite3_sleep(100);
        step = sqlite3_backup_step(backup, -1);
    }
    const int finish = backup ? sqlite3_backup_finish(backup) : SQLITE_ERROR;
    if (step != SQLITE_DONE || finish != SQLITE_OK) {
        *error = u"backup failed: "_s + LastError(dst.get());
        dst.reset();
        QFile::remove(part);
        return false;
    }
    // The copy's own journal is folded in on closing, before the rename.
    dst.reset();
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) !=
        0) {
        *error = u"cannot rename the copy to "_s + target;
        QFile::remove(part);
        return false;
    }
    return true;
}

QString PgDumpCommand(const QString &url, const QString &target)
{
    return u"pg_dump --format=custom --file="_s + ShellQuoted(target) + u" --dbname="_s +
           ShellQuoted(url);
}

CheckResult CheckDatabase(const QString &db, int expectedVersion)
{
    return IsPostgresDatabase(db) ? CheckPostgres(db, expectedVersion)
                                  : CheckSqlite(db, expectedVersion);
}

} // namespace server
