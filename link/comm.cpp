/*
 * Carries out each typed server call as one guarded exchange. Call refuses while another exchange
 * runs, fills the request identity from the global app state and the last login's tag and key,
 * runs the exchange, and records its connect failures. The list, result and field calls reshape
 * the decoded reply, and each gives an empty result when Call gives nothing. Login copies the
 * reply's names and tag into both shared states, and the session functions keep the names in a
 * local file between runs.
 */
#include "link/comm.h"

#include "app/global.h"
#include "link/exchange.h"
#include "shared/clock.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/textfile.h"
#include "shared/wire.h"

#include <QCoreApplication>

#include <cmath>

using namespace Qt::StringLiterals;

namespace comm {

namespace {

// Cleared on entry and on every way out, so an exchange that ends by a
// message box or an early return never blocks the next one.
class RunningGuard
{
public:
    RunningGuard() { State().ExchangeRunning = true; }
    ~RunningGuard() { State().ExchangeRunning = false; }
    RunningGuard(const RunningGuard &) = delete;
    RunningGuard &operator=(const RunningGuard &) = delete;
};

constexpr QStringView SessionFile = u"KRVMini.001";

} // namespace

CommState &State()
{
    // Created on first use and shared by every call for the life of the program.
    static CommState state;
    return state;
}

bool ExchangeRunning()
{
    return State().ExchangeRunning;
}

std::optional<shared::DecodedReply> Call(int callNo, const QString &command, const QString &params)
{
    CommState &c = State();
    // A refused request returns before the guard exists, so the outer exchange's flag stays set.
    if (c.ExchangeRunning)
        return std::nullopt;
    RunningGuard guard;

    const app::AppState &g = app::Global();
    shared::Identity who;
    who.CompanyId = g.CompanyId;
    who.DepartmentNo = g.DepartmentNo;
    who.DepartmentPassword = g.DepartmentPassword;
    who.LoginTag = c.LoginTag;
    who.LoginKey = c.LoginKey;
    Exchange exchange(shared::BuildEnvelope(callNo, command, params, who));
    RunExchange(exchange);
    // Overwritten by each exchange, never summed across exchanges.
    c.ConnectFailures = exchange.ConnectFailures();
    // Gives nullopt only for a refused re-entry; an exchange that ran without an end marker gives
    // an empty reply, so BuildRequest is then still true.
    return exchange.End().Reply.value_or(shared::DecodedReply{});
}

bool BuildRequest(int callNo, const QString &command, const QString &params)
{
    return Call(callNo, command, params).has_value();
}

QList<ListRow> GetRows(const QString &command, const QString &params)
{
    QList<ListRow> rows;
    const std::optional<shared::DecodedReply> reply = Call(shared::calls::Rows, command, params);
    if (!reply)
        return rows;
    const QStringList &lines = reply->Lines;
    rows.reserve(lines.size());
    for (const QString &line : lines) {
        const qsizetype sep = line.indexOf(shared::FieldSeparator);
        // A line like key, separator, text is kept; a line with no separator or with two
        // separators is skipped.
        if (sep < 0 || line.indexOf(shared::FieldSeparator, sep + 1) >= 0)
            continue;
        // The default rounding mode rounds halves to even. The key stays a
        // double, so one beyond the 32-bit range keeps its row and its value.
        rows.append({std::nearbyint(shared::LeadingNumber(QStringView(line).first(sep))),
                     line.mid(sep + 1)});
    }
    return rows;
}

QStringList GetList(const QString &command, const QString &params)
{
    QStringList out{QString()};
    if (const std::optional<shared::DecodedReply> reply =
            Call(shared::calls::Lines, command, params))
        out += reply->Lines;
    return out;
}

CallResult ServerCall(const QString &command, const QString &params)
{
    const std::optional<shared::DecodedReply> reply = Call(shared::calls::Result, command, params);
    CallResult result;
    // A refused call or an empty result leaves both fields empty.
    if (!reply || reply->Result.isEmpty())
        return result;
    const QStringList parts = reply->Result.split(shared::FieldSeparator);
    // Parts after the second are dropped: a result A, B, C gives Result1 A and Result2 B.
    result.Result1 = parts.at(0);
    if (parts.size() > 1)
        result.Result2 = parts.at(1);
    return result;
}

QString GetStrField(const QString &table, const QString &field, double key)
{
    return ServerCall(shared::commands::GetStrField.Name,
                      Params({table, field, shared::FormatNumber(key)}))
        .Result1;
}

double GetDblField(const QString &table, const QString &field, double key)
{
    return shared::LeadingNumber(ServerCall(shared::commands::GetDblField.Name,
                                            Params({table, field, shared::FormatNumber(key)}))
                                     .Result1);
}

bool Login()
{
    const std::optional<shared::DecodedReply> reply =
        Call(shared::calls::Login, QString(), QString());
    // Exactly one reply line is required; otherwise nothing in either state changes.
    if (!reply || reply->Lines.size() != 1)
        return false;
    CommState &c = State();
    const std::optional<shared::LoginReply> login = shared::LoginReply::Parse(reply->Lines.at(0));
    app::AppState &g = app::Global();
    // A reply that does not parse marks the desk logged out but keeps the names, tag and key of
    // the previous login.
    if (!login) {
        g.LoggedIn = false;
        return false;
    }
    // Stored even when refused: the next attempt sends this tag and key back.
    g.LoggedIn = login->Accepted;
    g.CompanyName = login->CompanyName;
    c.LoginKey = login->Key();
    g.DepartmentName = login->DepartmentName;
    c.LoginTag = login->Tag;
    return true;
}

void LogInAndSave()
{
    Login();
    QCoreApplication::processEvents();
    app::AppState &g = app::Global();
    if (g.LoggedIn) {
        // The department key is taken over only after an accepted login; a refused login still
        // changes LoginKey.
        g.DepartmentKey = State().LoginKey;
        SaveSession();
    }
}

void SaveSession()
{
    const app::AppState &g = app::Global();
    const QDateTime now = shared::Now();
    // Writes three lines: the trimmed company and department names, then the date and time
    // separated by two spaces.
    shared::WriteTextLines(app::LocalFile(SessionFile),
                           {shared::Trim(g.CompanyName), shared::Trim(g.DepartmentName),
                            shared::DateText(now.date()) + u"  " + shared::TimeText(now.time())});
}

void LoadSession()
{
    app::AppState &g = app::Global();
    // Cleared first, so a missing or unreadable file leaves both names empty.
    g.CompanyName.clear();
    g.DepartmentName.clear();
    const std::optional<QStringList> read = shared::ReadTextLines(app::LocalFile(SessionFile), 2);
    if (!read)
        return;
    const QStringList &lines = *read;
    if (!lines.isEmpty())
        g.CompanyName = shared::Trim(lines.at(0));
    if (lines.size() > 1)
        g.DepartmentName = shared::Trim(lines.at(1));
}

QString Params(const QStringList &fields)
{
    // Two fields a and b give a, the separator, then b; an empty list gives an empty string.
    return fields.join(shared::FieldSeparator);
}

} // namespace comm
