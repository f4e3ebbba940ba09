/*
 * Implements the scripted department server and the stepping clock. The DeskServer constructor
 * installs a single handler on the ScriptedServer. Each request is parsed into a Seen, stamped
 * with the desk's clock and appended to Requests. It is then answered by forwarding to a real
 * server if ForwardTo is set; else by the next queued Raw reply; else by Answer. Answer keeps
 * state between calls: PDPRINTED removes orders from Waiting and sets Changed, and DEPASTATUS
 * reports Changed and clears it.
 */
#include "tests/desk/deskserver.h"

#include "app/global.h"
#include "link/comm.h"
#include "shared/clock.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/serverprocess.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

using namespace Qt::StringLiterals;

namespace desktest {
namespace {

QByteArray Tag(int n, const QString &text)
{
    // For example, Tag(3, "T") gives "<3>T</3>", with the text encoded as Windows-1252.
    const QByteArray t = QByteArray::number(n);
    return "<" + t + ">" + shared::ToWin1252(text) + "</" + t + ">";
}

QByteArray Lines(const QStringList &lines)
{
    // Each line becomes its own <2> tag, in list order.
    QByteArray out;
    for (const QString &l : lines)
        out += Tag(2, l);
    return out;
}

// The real server runs in a process of its own, so waiting for it here
// blocks nothing it needs.
testsupport::ScriptedReply Forward(quint16 port, const QByteArray &request)
{
    testsupport::ScriptedReply reply;
    const QByteArray raw = testsupport::RawExchange(port, request);
    // An exchange that returns nothing leaves Pieces unset.
    if (!raw.isEmpty())
        reply.Pieces = {raw};
    return reply;
}

} // namespace

// The clock starts at a fixed time of noon and moves on by stepMs per look.
SteppingClock::SteppingClock(qint64 stepMs)
    : m_now(QDate(2026, 12, 7), QTime(12, 0)), m_stepMs(stepMs)
{
    // Installs itself as the clock the program reads, and the destructor removes it again.
    shared::SetClock(this);
}

SteppingClock::~SteppingClock()
{
    shared::SetClock(nullptr);
}

QDateTime SteppingClock::Now() const
{
    // The time returned is the one from before the step.
    const QDateTime t = m_now;
    // The clock stands still during a server exchange. With the default 250 ms step, four looks
    // between exchanges move it on by one second.
    if (!comm::ExchangeRunning())
        m_now = m_now.addMSecs(m_stepMs);
    return t;
}

Seen ParseRequest(const QByteArray &request)
{
    Seen seen;
    const QString text = shared::FromWin1252(request);
    // The envelope lies between "?p=" and " HTTP/". If either marker is missing, or they come in
    // the wrong order, the default Seen is returned: call number 0 and an empty command.
    const qsizetype from = text.indexOf(u"?p=");
    const qsizetype to = text.indexOf(u" HTTP/");
    if (from < 0 || to < from)
        return seen;
    const shared::ParsedEnvelope env = shared::ParseEnvelope(
        shared::UrlDecodeEnvelope(QStringView(text).mid(from + 3, to - from - 3)));
    seen.CallNo = env.CallNo;
    // Call number 1 is recorded as "LOGIN", whatever command its envelope carries.
    seen.Command = env.CallNo == 1 ? u"LOGIN"_s : env.Command;
    seen.Params = env.Params;
    return seen;
}

DeskServer::DeskServer()
{
    Server.SetHandler([this](const QByteArray &request) {
        Seen seen = ParseRequest(request);
        // Peek reads the stepping clock without moving it, so recording a request does not shift
        // the desk's pauses; any other clock is read through shared::Now.
        const auto *stepping = dynamic_cast<const SteppingClock *>(&shared::CurrentClock());
        const QDateTime now = stepping ? stepping->Peek() : shared::Now();
        // Seconds since midnight with the fraction kept; for example 12:00:00.250 gives 43200.25.
        seen.Clock = now.time().msecsSinceStartOfDay() / 1000.0;
        Requests.append(seen);
        // The request is recorded before forwarding. Raw replies, the model and DelayMs are all
        // skipped while ForwardTo is set.
        if (ForwardTo) {
            if (BeforeForward)
                BeforeForward(seen);
            return Forward(ForwardTo, request);
        }
        // Each queued Raw reply is used once. When a command's queue is empty, that command falls
        // back to the model.
        if (auto raw = Raw.find(seen.Command); raw != Raw.end() && !raw->isEmpty())
            return raw->takeFirst();
        testsupport::ScriptedReply reply = testsupport::ScriptedServer::Tagged(Answer(seen));
        // A command with no entry in DelayMs gets a delay of 0.
        reply.DelayMs = DelayMs.value(seen.Command);
        return reply;
    });
}

QStringList DeskServer::Texts() const
{
    QStringList out;
    for (const Seen &s : Requests)
        out.append(s.Text());
    return out;
}

int DeskServer::Count(const QString &command) const
{
    int n = 0;
    for (const Seen &s : Requests)
        n += s.Command == command ? 1 : 0;
    return n;
}

void DeskServer::Attach(bool loggedIn)
{
    app::AppState &g = app::Global();
    g.ServerHost = Server.HostPort();
    g.LoggedIn = loggedIn;
    // When not logged in, the department key is set to 0 instead of the model's key.
    g.DepartmentKey = loggedIn ? DepartmentKey : 0;
}

QByteArray DeskServer::Answer(const Seen &seen)
{
    // An override wins only if its function is not empty; an empty std::function lets the model
    // answer.
    if (const auto it = Override.constFind(seen.Command); it != Override.constEnd() && *it)
        return (*it)(seen);
    // The parameters are split on the field separator. The first field's number is used by
    // PDPRINTED and PRINTORD.
    const QStringList p = seen.Params.split(shared::FieldSeparator);
    const double first = shared::LeadingNumber(p.value(0));
    if (seen.Command == u"LOGIN") {
        return Tag(2, shared::LoginReply{Accept, CompanyName, shared::FormatNumber(DepartmentKey),
                                         DepartmentName, u"TAG1"_s}
                          .Format());
    }
    if (seen.Command == u"DEPASTATUS") {
        // Changed is reported once as "T" and then cleared, so the next DEPASTATUS says "F" unless
        // a PDPRINTED has set it again.
        const QString changed = Changed ? u"T"_s : u"F"_s;
        Changed = false;
        // Reports the first waiting order, or 0 when none are waiting.
        const double next = Waiting.isEmpty() ? 0 : Waiting.first();
        return Tag(3, comm::Params({shared::FormatNumber(next), changed}));
    }
    if (seen.Command == u"PDPRINTED") {
        // Confirming an order that was waiting sets Changed. An order that is not listed is still
        // answered "T", but Changed stays as it was.
        if (Waiting.removeOne(first))
            Changed = true;
        return Tag(3, u"T"_s);
    }
    if (seen.Command == u"UNDELIV")
        return Lines(Undelivered);
    if (seen.Command == u"PRINTORD")
        return Lines(OrderText.value(first, {u"Ordre "_s + shared::FormatNumber(first)}));
    if (seen.Command == u"GETDBLFLD" && p.value(0) == u"ORDERS" && p.value(1) == u"DRIVKEY")
        return Tag(3, shared::FormatNumber(DriverOf.value(shared::LeadingNumber(p.value(2)))));
    if (seen.Command == u"GETSTRFLD" && p.value(0) == u"DRIV") {
        const auto driver = Drivers.value(shared::LeadingNumber(p.value(2)));
        // Sends the first string of the pair for NAME and the second for any other field; an
        // unknown driver gives empty strings.
        return Tag(3, p.value(1) == u"NAME" ? driver.first : driver.second);
    }
    // A command the model does not know gets an empty reply body.
    return {};
}

} // namespace desktest
