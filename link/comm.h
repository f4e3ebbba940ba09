#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>

class QListWidget;

// The desk's side of the server link: the exchange and the typed calls.
// No call reports an error: a failed exchange gives empty results.
namespace comm {

// Reply slots, cleared before every request and filled by DecodeReply.
struct ReplySlots
{
    QStringList ReplyLines; // line 1 is ReplyLines[0]
    qsizetype ReplyLineCount = 0;
    QString ReplyResult;
    QString Result1;
    QString Result2;
};
ReplySlots &Slots();

// Login state sent back in <q> and <r> of every request.
QString &LoginTag();
double &LoginKey();

// The envelope waiting to be sent by the exchange window.
QString &PendingRequest();

// Runs one exchange and leaves the decoded reply in the slots.
// Only one exchange runs at a time. A request asked for while one runs (a
// timer tick inside the wait, a handler inside a server message box) opens no
// connection, leaves the slots of the running exchange alone and returns
// false at once; the typed calls then give their empty results.
bool BuildRequest(int callNo, const QString &command, const QString &params);
// True from the start of an exchange until BuildRequest returns.
bool ExchangeRunning();
// Fills the slots from a whole reply and acts on <4> (message) and <6> (order).
void DecodeReply(const QString &replyText);
// The same from the Windows-1252 bytes as received.
void DecodeReplyBytes(QByteArrayView replyBytes);

// Call 2: one row per reply line "key¹text"; the key (rounded half to even)
// is the row's item data. The list is not cleared here.
void FillList(const QString &command, QListWidget *list, const QString &params);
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
// KRVMini.001: the names of the last successful login.
void SaveSession();
void LoadSession();

// Joins parameter fields with the field separator.
QString Params(const QStringList &fields);

// ServerHost may carry a port ("host:port"); without one, port 80.
struct HostPort
{
    QString Host;
    quint16 Port = 80;
};
HostPort SplitServerHost(const QString &serverHost);

// Failed connection attempts in the running exchange, counting the one that
// opened the failure window.
int &ConnectFailures();

// The server's order 2 starts the program update with UpdateHost as source.
// The update subsystem installs its entry point here; until then the order
// does nothing.
using UpdateHandler = std::function<void(const QString &sourceHost)>;
void SetUpdateHandler(UpdateHandler handler);

} // namespace comm
