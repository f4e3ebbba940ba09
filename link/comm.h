#pragma once

#include "link/exchange.h"
#include "shared/wire.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The desk's side of the server link: the typed calls over the exchange.
// No call reports an error: a failed exchange gives empty results.
namespace comm {

// Everything the link keeps between calls, in one place.
struct CommState
{
    // Sent back in <q> and <r> of every request: the tag and the department
    // key of the last login reply, even of a refused one. DepartmentKey
    // takes the key only when the login was accepted.
    QString LoginTag;
    double LoginKey = 0;
    // Failed connection attempts in the last exchange.
    int ConnectFailures = 0;
    bool ExchangeRunning = false;
};
CommState &State();

// Runs one exchange and returns its reply: empty when no end marker came.
// Only one exchange runs at a time. A request asked for while one runs (a
// timer tick inside the wait, a handler inside a server message box) opens no
// connection, leaves the running exchange alone and gives nothing at once;
// the typed calls then give their empty results.
std::optional<shared::DecodedReply> Call(int callNo, const QString &command, const QString &params);
// Call when only whether the exchange ran matters.
bool BuildRequest(int callNo, const QString &command, const QString &params);
// True from the start of an exchange until Call returns.
bool ExchangeRunning();

// One row of a list: the server's text and the key it stands for.
struct ListRow
{
    double Key = 0;
    QString Text;
};
// Call 2: one row per reply line "key¹text"; the key is rounded half to
// even. Lines without exactly one separator are passed over.
QList<ListRow> GetRows(const QString &command, const QString &params);
// Call 4: element 0 is always empty; the lines are elements 1..n.
QStringList GetList(const QString &command, const QString &params);

struct CallResult
{
    QString Result1;
    QString Result2;
};
// Call 5: the result split at the field separator.
CallResult ServerCall(const QString &command, const QString &params);
QString GetStrField(const QString &table, const QString &field, double key);
double GetDblField(const QString &table, const QString &field, double key);

// Call 1. True when the reply had at least five fields; app::Global().LoggedIn
// tells whether the department was accepted.
bool Login();
// The whole login as the login window runs it: Login, pending events once,
// and when accepted the department key taken over and the names saved.
void LogInAndSave();
// KRVMini.001: the names of the last successful login.
void SaveSession();
void LoadSession();

// Joins parameter fields with the field separator.
QString Params(const QStringList &fields);

} // namespace comm
