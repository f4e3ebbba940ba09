#pragma once

#include <QString>
#include <QStringList>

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
void BuildRequest(int callNo, const QString &command, const QString &params);
// Fills the slots from a whole reply and acts on <4> (message) and <6> (order).
void DecodeReply(const QString &replyText);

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

} // namespace comm
