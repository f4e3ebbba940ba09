#pragma once

#include <QString>
#include <QStringList>

// Copies and checks of a database, for the backup and check commands.
namespace server {

bool IsPostgresDatabase(const QString &db);

// A consistent copy of the SQLite database at source, taken while servers
// go on writing to it, written to target whole or not at all. False with
// *error when the source is missing, is the target itself, or the copy
// fails.
bool BackupSqlite(const QString &source, const QString &target, QString *error);

// The pg_dump command line that backs up the PostgreSQL database url into
// target, quoted for a POSIX shell.
QString PgDumpCommand(const QString &url, const QString &target);

struct CheckResult
{
    bool Ok = false;
    QStringList Lines; // what was found, one finding a line
};

// Integrity, foreign keys and schema version of a database, read without
// changing it. expectedVersion is what this build writes.
CheckResult CheckDatabase(const QString &db, int expectedVersion);

} // namespace server
