#pragma once

#include <QString>

// Databases for the server tests. The same cases run on SQLite and, when
// KRV_TEST_PG_URL names a PostgreSQL database that may be wiped, on that.
namespace servertest {

// The PostgreSQL URL from KRV_TEST_PG_URL; empty when not set.
QString PostgresUrl();

// A database URL with no tables in it: a new SQLite file under dir for an
// empty backend, else the PostgreSQL database at backend, wiped.
QString FreshDatabase(const QString &backend, const QString &dir);

} // namespace servertest
