#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

// Databases for the server tests: the same cases run on SQLite and on
// PostgreSQL.
namespace servertest {

// A database URL with no tables in it: a new SQLite file under dir for an
// empty backend, else the PostgreSQL database at backend, wiped.
QString FreshDatabase(const QString &backend, const QString &dir);

// Runs sql on a connection of its own to the database at url (a SQLite
// file or a postgresql:// URL); gives the first column of the first row.
// Throws std::runtime_error when the database refuses it.
QVariant OnOwnConnection(const QString &url, const QString &sql);

// Ends every other connection to the PostgreSQL database at url, as a
// database restart would; gives how many.
int DropOtherConnections(const QString &url);

// Statements that take a database of this build back to the schema before
// settlement numbers per department and the checks on amounts (version 3),
// as a server of that time left it.
QStringList BackToSchema3(bool postgres);

} // namespace servertest
