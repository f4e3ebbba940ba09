#pragma once

#include <QString>

// Databases for the server tests: the same cases run on SQLite and on
// PostgreSQL.
namespace servertest {

// A database URL with no tables in it: a new SQLite file under dir for an
// empty backend, else the PostgreSQL database at backend, wiped.
QString FreshDatabase(const QString &backend, const QString &dir);

// Ends every other connection to the PostgreSQL database at url, as a
// database restart would; gives how many.
int DropOtherConnections(const QString &url);

} // namespace servertest
