#include "server/protocol/handler.h"

#include "server/log.h"
#include "server/net/metrics.h"
#include "server/net/throttle.h"
#include "server/protocol/layout.h"
#include "server/protocol/listcache.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QRandomGenerator>
#include <QScopeGuard>

#include <chrono>

#include <optional>

using namespace Qt::StringLiterals;

namespace server {

namespace {

const QString kLoginRefused = u"Feil firma-ID, avdelingsnummer eller passord."_s;
const QString kNotLoggedIn =
    u"Innloggingen er ikke gyldig. Start KRVMini på nytt for å logge inn igjen."_s;
const QString kServerFault = u"Feil på serveren. Prøv igjen om litt."_s;
const QString kTooManyGuesses =
    u"For mange feil passord for avdelingen i det siste. Vent litt og prøv igjen."_s;

// A key as the desk writes it: plain decimal digits, perhaps a minus sign;
// anything else (blanks, decimals, letters, SQL) is no key.
std::optional<qint64> Key(QStringView text)
{
    if (text.isEmpty() || text.size() > 15)
        return std::nullopt;
    qsizetype i = text.front() == u'-' ? 1 : 0;
    if (i == text.size())
        return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text[j] < u'0' || text[j] > u'9')
            return std::nullopt;
    }
    return text.toLongLong();
}

// Digits with perhaps a minus sign, of any length.
bool IsWholeNumber(QStringView text)
{
    if (text.startsWith(u'-'))
        text = text.mid(1);
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

Reply Refusal(const QString &message)
{
    Reply r;
    r.Message = CleanText(message);
    return r;
}

Reply Result(const QString &first)
{
    Reply r;
    r.Result = CleanText(first);
    return r;
}

Reply Result(const QString &first, const QString &second)
{
    Reply r;
    r.Result = CleanText(first) + shared::FieldSeparator + CleanText(second);
    return r;
}

// "F" with the reason shown to the counter.
Reply Refused(const QString &message)
{
    Reply r = Result(shared::No.toString());
    r.Message = CleanText(message);
    return r;
}

QString NewLoginTag()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString tag;
    for (const quint32 w : words)
        tag += QString::number(w, 16).rightJustified(8, u'0');
    return tag;
}

qint64 SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Wall-clock milliseconds: the servers of a chain count a department's
// failures together, in the database.
qint64 WallMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The way into a password check for a client that may be guessing: its
// own throttle, the department's count that the chain shares, and a free
// place among the checks, which it keeps until it goes out of scope.
struct Admission
{
    qint64 RetryInMs = 0; // > 0: ask again after this long
    bool GiveUp = false;  // held back long enough: answered unchecked
    CheckGate *Entered = nullptr;

    Admission() = default;
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;
    ~Admission()
    {
        if (Entered)
            Entered->Leave();
    }
    bool Ready() const { return RetryInMs <= 0 && !GiveUp; }
};

// A known desk (one holding a login of the department at its address) is
// held neither by the department's count nor by the gate on checks: its
// login stays immediate while strangers guess.
void Admit(Admission &a, Storage &db, GuessThrottle *throttle, CheckGate *checks,
           const QString &peer, const QString &target, bool knownDesk, qint64 waitedMs)
{
    if (!throttle)
        return;
    a.RetryInMs = throttle->Admit(peer, target, SteadyMs());
    if (a.RetryInMs > 0 || knownDesk)
        return;
    if (checks) {
        if (!checks->TryEnter()) {
            a.RetryInMs = 10;
            return;
        }
        a.Entered = checks;
    }
    const qint64 wait = DepartmentGate().Admit(db, target, WallMs());
    if (wait <= 0)
        return;
    if (a.Entered)
        a.Entered->Leave();
    a.Entered = nullptr;
    if (waitedMs >= DepartmentGate::HoldBudgetMs)
        a.GiveUp = true;
    else
        a.RetryInMs = qMin(wait, DepartmentGate::HoldBudgetMs - waitedMs);
}

// A department's target, bounded: made-up company IDs may be long.
QString Target(const QString &what)
{
    return what.left(200);
}

// One request of an authenticated department.
struct Call
{
    Storage &Db;
    const Department &Dept;
    const shared::Clock &Clock;
    QString Command;
    QStringList Fields;
    GuessThrottle *Throttle = nullptr;
    ListCache *Lists = nullptr;
    QString Peer;
    // The login the request came with: what its desk was shown is kept
    // under it.
    QString LoginTag;
    CheckGate *Checks = nullptr;
    qint64 WaitedMs = 0;
    // Set by a command that must wait for the throttle; no reply then.
    qint64 RetryInMs = 0;

    // Local time, read once per request and only by the commands that need
    // it: the time zone lookup behind it is a good part of a poll's cost.
    const QDateTime &Now()
    {
        if (!now_.isValid())
            now_ = Clock.Now();
        return now_;
    }
    QDateTime now_ = {};
};

void LogWrongPassword(const char *what, const QString &company, const QString &department,
                      const QString &peer, int failures, qint64 nextWaitMs)
{
    qCWarning(lcServer).noquote().nospace()
        << "wrong " << what << " password for company " << company << " department " << department
        << " from " << (peer.isEmpty() ? u"(unknown)"_s : peer) << " (failure " << failures
        << " from that address; its next attempt waits " << nextWaitMs << " ms)";
}

QString OrderMissing(qint64 key)
{
    return u"Finner ikke bestilling nr "_s + QString::number(key) + u'.';
}

Reply BadFields(const Call &c)
{
    return Refusal(u"Ugyldige verdier til "_s + c.Command + u'.');
}

// The first field of the department's own lists must be its own key.
bool OwnDepartment(const Call &c, QStringView field)
{
    const std::optional<qint64> key = Key(field);
    return key && *key == c.Dept.Key;
}

// The login check behind every request reads no names, as each column read
// costs; the printouts that head with them read them here.
Department WithNames(const Call &c)
{
    Department d = c.Dept;
    if (const std::optional<Department> named = c.Db.FindDepartment(d.CompanyId, d.Number)) {
        d.CompanyName = named->CompanyName;
        d.Name = named->Name;
    }
    return d;
}

Reply Undelivered(Call &c)
{
    if (c.Fields.size() != 1 || !OwnDepartment(c, c.Fields[0]))
        return BadFields(c);
    // The version is read before the list, so a change in between shows
    // up as changed at the next poll rather than being lost.
    const qint64 version = c.Dept.ListVersion;
    Reply r;
    if (std::optional<QByteArray> kept =
            c.Lists ? c.Lists->Find(c.Dept.Key, version) : std::nullopt) {
        r.EncodedLines = std::move(*kept);
    } else {
        UndeliveredRows rows;
        c.Db.Undelivered(c.Dept.Key, [&rows](const ListedOrder &o) { rows.Add(o); });
        r.EncodedLines = rows.Take();
        if (c.Lists)
            c.Lists->Keep(c.Dept.Key, version, r.EncodedLines);
    }
    try {
        // Several desks of a department, or a clerk reloading by hand, read
        // a list already seen: no write (and no wait for the disk) then.
        if (c.Dept.SeenVersion != version)
            c.Db.MarkListSeen(c.Dept.Key, version);
    } catch (const StorageBusy &) {
        // The list goes out all the same: a stuck writer elsewhere must not
        // hold up the desk's reload. The next poll says "changed" once more.
    }
    return r;
}

Reply DepaStatus(Call &c)
{
    if (c.Fields.size() != 1 || !OwnDepartment(c, c.Fields[0]))
        return BadFields(c);
    // The claim only compares instants, so the poll needs no local time.
    const qint64 next = c.Db.ClaimNextToPrint(c.Dept.Key, c.Clock.NowUtc(), Handler::ClaimSeconds,
                                              c.Dept.NextToPrint);
    const bool changed = c.Dept.ListVersion != c.Dept.SeenVersion;
    return Result(QString::number(next), (changed ? shared::Yes : shared::No).toString());
}

Reply PdPrinted(Call &c)
{
    const std::optional<qint64> key = c.Fields.size() == 1 ? Key(c.Fields[0]) : std::nullopt;
    if (!key)
        return BadFields(c);
    switch (c.Db.ConfirmPrinted(c.Dept.Key, *key, c.Now())) {
    case Outcome::Done:
        return Result(shared::Yes.toString());
    case Outcome::WrongState:
        return Refused(u"Bestilling nr "_s + QString::number(*key) +
                       u" er annullert. Lappen skal ikke brukes."_s);
    default:
        return Refusal(OrderMissing(*key));
    }
}

Reply PrintOrder(Call &c)
{
    const std::optional<qint64> key = c.Fields.size() == 2 ? Key(c.Fields[0]) : std::nullopt;
    if (!key || (c.Fields[1] != shared::fields::Print && c.Fields[1] != shared::fields::Show))
        return BadFields(c);
    const std::optional<Order> order = c.Db.FindOrder(c.Dept.Key, *key);
    if (!order)
        return Refusal(OrderMissing(*key));
    Reply r;
    for (const QString &line :
         OrderPrintout(WithNames(c), *order, c.Fields[1] == shared::fields::Show))
        r.Lines << CleanText(line);
    return r;
}

Reply DriverKeyName(Call &c)
{
    if (c.Fields.size() != 1)
        return BadFields(c);
    // An unknown number is an answer, not a fault: the desk says
    // "Ugyldig ansattnr !" itself. That holds for whatever the counter
    // typed ("12.5", twelve digits), so one mistake gets one message.
    const std::optional<qint64> number = Key(c.Fields[0]);
    const std::optional<Employee> e = number && *number > 0 && *number <= INT_MAX
                                          ? c.Db.EmployeeByNumber(c.Dept.Key, int(*number))
                                          : std::nullopt;
    if (!e)
        return Result(u"0"_s, u""_s);
    return Result(QString::number(e->Key), e->Name);
}

Reply DriveOut(Call &c)
{
    const std::optional<qint64> order = c.Fields.size() == 2 ? Key(c.Fields[0]) : std::nullopt;
    const std::optional<qint64> driver = c.Fields.size() == 2 ? Key(c.Fields[1]) : std::nullopt;
    if (!order || !driver)
        return BadFields(c);
    std::optional<Employee> previous;
    switch (c.Db.DriveOut(c.Dept.Key, *order, *driver, c.Now(), &previous)) {
    case Outcome::Done: {
        Reply r = Result(shared::Yes.toString());
        // Moving an order from one driver to another is allowed (a wrong
        // key must be correctable), but never unnoticed.
        if (previous) {
            r.Message =
                CleanText(u"Bestilling nr "_s + QString::number(*order) +
                          u" var ute med sjåfør "_s + QString::number(previous->Number) + u' ' +
                          previous->Name + u" og er flyttet til den nye sjåføren."_s);
        }
        return r;
    }
    case Outcome::WrongState:
        return Refusal(u"Bestilling nr "_s + QString::number(*order) +
                       u" er allerede levert eller annullert."_s);
    case Outcome::Changed:
        return Refusal(u"Bestilling nr "_s + QString::number(*order) +
                       u" ble endret fra en annen kasse i samme øyeblikk. Prøv igjen."_s);
    default:
        return Refusal(u"Finner ikke bestillingen eller sjåføren."_s);
    }
}

Reply DriveBackList(Call &c)
{
    const std::optional<qint64> driver = c.Fields.size() == 2 ? Key(c.Fields[1]) : std::nullopt;
    if (!driver || !OwnDepartment(c, c.Fields[0]))
        return BadFields(c);
    Reply r;
    ListRows rows;
    for (const Order &o : c.Db.DrivenOutBy(c.Dept.Key, *driver, c.LoginTag))
        r.Lines << QString::number(o.Key) + shared::FieldSeparator + rows.DriveBack(o);
    return r;
}

Reply DriveBackSettle(Call &c)
{
    std::vector<qint64> keys;
    for (const QString &f : c.Fields) {
        const std::optional<qint64> k = Key(f);
        if (!k)
            return BadFields(c);
        keys.push_back(*k);
    }
    if (keys.empty())
        return BadFields(c);
    switch (c.Db.SettleDelivered(c.Dept.Key, keys, c.Now(), c.LoginTag)) {
    case Outcome::Done:
        return Result(shared::Yes.toString());
    case Outcome::Changed:
        return Refusal(u"Listen er endret siden den ble vist (sjåfør, beløp eller X-rabatt)."
                       " Ingenting er gjort opp. Åpne leveringsoppgjøret på nytt."_s);
    case Outcome::WrongState:
        return Refusal(u"En av bestillingene er ikke kjørt ut eller er allerede levert."
                       " Ingenting er gjort opp."_s);
    default:
        return Refusal(u"En av bestillingene finnes ikke. Ingenting er gjort opp."_s);
    }
}

Reply ExtraDiscount(Call &c)
{
    const std::optional<qint64> order = c.Fields.size() == 2 ? Key(c.Fields[0]) : std::nullopt;
    if (!order)
        return BadFields(c);
    // The desk sends any whole number it read ("1e9" typed goes out as
    // 1000000000); the counter is told why nothing changed.
    const std::optional<qint64> amount = Key(c.Fields[1]);
    if (!amount && !IsWholeNumber(c.Fields[1]))
        return BadFields(c);
    if (!amount || *amount < 0 || *amount > 9999)
        return Refused(u"Ugyldig rabatt: "_s + c.Fields[1] +
                       u". X-rabatten må være et helt antall kroner fra 0 til 9999."_s);
    switch (c.Db.SetExtraDiscount(c.Dept.Key, *order, int(*amount))) {
    case Outcome::Done:
        return Result(shared::Yes.toString());
    case Outcome::Invalid:
        return Refused(u"Rabatten kan ikke være større enn beløpet."_s);
    case Outcome::WrongState:
        return Refused(u"Bestillingen er allerede levert eller annullert."_s);
    default:
        return Refused(OrderMissing(*order));
    }
}

// Only these table and field pairs are readable; the names never reach SQL.
Reply GetField(Call &c, bool number)
{
    const std::optional<qint64> key = c.Fields.size() == 3 ? Key(c.Fields[2]) : std::nullopt;
    if (!key)
        return BadFields(c);
    const QString table = c.Fields[0];
    const QString field = c.Fields[1];
    namespace f = shared::fields;
    if (number && table == f::Orders && (field == f::ExtraDiscount || field == f::DriverKey)) {
        const std::optional<Order> o = c.Db.FindOrder(c.Dept.Key, *key);
        if (!o)
            return Result(u"0"_s);
        return Result(
            QString::number(field == f::ExtraDiscount ? qint64(o->ExtraDiscount) : o->DriverKey));
    }
    if (!number && table == f::Drivers && (field == f::Name || field == f::Mobile)) {
        const std::optional<Employee> e = c.Db.EmployeeByKey(c.Dept.Key, *key);
        if (!e)
            return Reply{};
        return Result(field == f::Name ? e->Name : e->Mobile);
    }
    return Refusal(u"Ukjent felt "_s + table + u'.' + field + u'.');
}

Reply EmployeeSettlement(Call &c)
{
    const std::optional<qint64> emp = c.Fields.size() == 2 ? Key(c.Fields[1]) : std::nullopt;
    if (!emp || !OwnDepartment(c, c.Fields[0]))
        return BadFields(c);
    const std::optional<Employee> e = c.Db.EmployeeByKey(c.Dept.Key, *emp);
    if (!e)
        return Refusal(u"Finner ikke ansatt."_s);
    const Department dept = WithNames(c);
    const QDateTime now = c.Now();
    const qint64 key = c.Db.MakeSettlement(
        c.Dept.Key, SettlementKind::Employee, *emp, now,
        [&](qint64 k, const std::vector<Order> &orders) {
            return SettlementPrintout(dept, SettlementKind::Employee, k, &*e, orders, now);
        });
    if (key == 0) {
        Reply r = Result(u"0"_s);
        r.Message = CleanText(e->Name + u" har ingen leverte bestillinger å gjøre opp."_s);
        return r;
    }
    return Result(QString::number(key));
}

Reply DepartmentSettlement(Call &c)
{
    if (c.Fields.size() != 1 || !OwnDepartment(c, c.Fields[0]))
        return BadFields(c);
    const Department dept = WithNames(c);
    const QDateTime now = c.Now();
    const qint64 key = c.Db.MakeSettlement(
        c.Dept.Key, SettlementKind::Department, 0, now,
        [&](qint64 k, const std::vector<Order> &orders) {
            return SettlementPrintout(dept, SettlementKind::Department, k, nullptr, orders, now);
        });
    // Delivered orders no employee settlement has counted wait for the
    // next department settlement: the counter is told, so none is missed.
    const int waiting = c.Db.DeliveredNotCounted(c.Dept.Key);
    if (key == 0) {
        Reply r = Result(u"0"_s);
        r.Message = CleanText(waiting > 0 ? u"Ingen ansattoppgjør å ta med. Ta ansattoppgjør for"
                                            " sjåførene først."_s
                                          : u"Ingen leverte bestillinger å gjøre opp."_s);
        return r;
    }
    Reply r = Result(QString::number(key));
    if (waiting > 0) {
        r.Message = CleanText(QString::number(waiting) +
                              u" leverte bestillinger er ikke med i noe ansattoppgjør ennå og"
                              " kommer med i neste avdelingsoppgjør."_s);
    }
    return r;
}

Reply PrintSettlement(Call &c, SettlementKind kind)
{
    const std::optional<qint64> key = c.Fields.size() == 2 ? Key(c.Fields[0]) : std::nullopt;
    if (!key || c.Fields[1] != shared::fields::Print)
        return BadFields(c);
    const std::optional<QStringList> lines = c.Db.SettlementReport(c.Dept.Key, kind, *key);
    if (!lines)
        return Refusal(u"Finner ikke oppgjør nr "_s + QString::number(*key) + u'.');
    Reply r;
    for (const QString &line : *lines)
        r.Lines << CleanText(line);
    return r;
}

Reply History(Call &c)
{
    const std::optional<qint64> filter = c.Fields.size() == 2 ? Key(c.Fields[1]) : std::nullopt;
    if (!filter || !OwnDepartment(c, c.Fields[0]))
        return BadFields(c);
    std::vector<Order> orders;
    if (*filter == shared::LatestHundredKey) {
        orders = c.Db.LatestOrders(c.Dept.Key, 100);
    } else {
        const QDate day(int(*filter / 10000), int(*filter / 100 % 100), int(*filter % 100));
        if (!day.isValid())
            return BadFields(c);
        orders = c.Db.OrdersOfDay(c.Dept.Key, int(*filter));
    }
    Reply r;
    ListRows rows;
    for (const Order &o : orders)
        r.Lines << QString::number(o.Key) + shared::FieldSeparator + rows.History(o);
    return r;
}

Reply CancelOrder(Call &c)
{
    const std::optional<qint64> key = c.Fields.size() == 2 ? Key(c.Fields[0]) : std::nullopt;
    if (!key)
        return BadFields(c);
    const QString target = u"cancel "_s + QString::number(c.Dept.Key);
    // Whoever sends this holds the department's login, so no address is
    // trusted with the cancellation password.
    Admission admitted;
    Admit(admitted, c.Db, c.Throttle, c.Checks, c.Peer, target, false, c.WaitedMs);
    if (admitted.GiveUp)
        return Refused(kTooManyGuesses + u" Bestillingen er ikke annullert."_s);
    if (admitted.RetryInMs > 0) {
        c.RetryInMs = admitted.RetryInMs;
        return {};
    }
    // The desk sends the password as typed, its apostrophes as "´" and its
    // backslashes as "/", as the stored hash was made.
    const Outcome outcome = c.Db.Cancel(c.Dept.Key, *key, c.Fields[1], c.Now());
    if (outcome == Outcome::WrongPassword) {
        int failures = 0;
        qint64 wait = 0;
        if (c.Throttle) {
            failures = c.Throttle->Failed(c.Peer, target, SteadyMs());
            wait = c.Throttle->DelayAfter(failures);
            DepartmentGate().Failed(c.Db, target, WallMs());
        }
        LogWrongPassword("cancellation", c.Dept.CompanyId, QString::number(c.Dept.Number), c.Peer,
                         failures, wait);
    } else if (c.Throttle) {
        c.Throttle->Succeeded(c.Peer, target);
    }
    switch (outcome) {
    case Outcome::Done:
        return Result(shared::Yes.toString());
    case Outcome::WrongPassword:
        return Refused(u"Feil passord. Bestillingen er ikke annullert."_s);
    case Outcome::WrongState:
        return Refused(u"Bestillingen er allerede annullert, eller levert og gjort opp med"
                       " sjåføren, og kan ikke annulleres."_s);
    default:
        return Refused(OrderMissing(*key));
    }
}

struct Command
{
    shared::Command Which;
    Reply (*Run)(Call &);
};

namespace cmd = shared::commands;
const Command kCommands[] = {
    {cmd::Undelivered, &Undelivered},
    {cmd::DepaStatus, &DepaStatus},
    {cmd::PdPrinted, &PdPrinted},
    {cmd::PrintOrder, &PrintOrder},
    {cmd::DriverKeyName, &DriverKeyName},
    {cmd::DriveOut, &DriveOut},
    {cmd::DriveBackList, &DriveBackList},
    {cmd::DriveBackSettle, &DriveBackSettle},
    {cmd::ExtraDiscount, &ExtraDiscount},
    {cmd::GetDblField, [](Call &c) { return GetField(c, true); }},
    {cmd::GetStrField, [](Call &c) { return GetField(c, false); }},
    {cmd::EmployeeSettlement, &EmployeeSettlement},
    {cmd::PrintEmployeeSettlement,
     [](Call &c) { return PrintSettlement(c, SettlementKind::Employee); }},
    {cmd::DepartmentSettlement, &DepartmentSettlement},
    {cmd::PrintDepartmentSettlement,
     [](Call &c) { return PrintSettlement(c, SettlementKind::Department); }},
    {cmd::History, &History},
    {cmd::CancelOrder, &CancelOrder},
};

void Deliver(Storage &db, const Department &d, Reply &r)
{
    // Known from the check of the request, so the common case costs no query.
    if (!d.HasOutgoing)
        return;
    // A reply with a message of its own leaves the queue for the next one,
    // as the desk shows only the first <4>.
    if (!r.Message.isEmpty())
        return;
    try {
        if (const std::optional<Outgoing> out = db.TakeOutgoing(d.Key)) {
            r.Message = CleanText(out->Message);
            if (out->Order == 1 || out->Order == 2)
                r.Order = out->Order;
        }
    } catch (const StorageError &e) {
        // The command itself is done (and committed): answering it with a
        // fault would have the desk think it failed. The message waits in
        // the queue for a later reply.
        qCWarning(lcServer) << "queued message not delivered:" << e.what();
    }
}

std::optional<int> DepartmentNumber(const QString &text)
{
    const std::optional<qint64> n = Key(text);
    if (!n || *n < 0 || *n > INT_MAX)
        return std::nullopt;
    return int(*n);
}

} // namespace

Handler::Handler(Storage &storage, const shared::Clock *clock) : storage_(storage), clock_(clock) {}

QDateTime Handler::Now() const
{
    return Clock().Now();
}

const shared::Clock &Handler::Clock() const
{
    return clock_ ? *clock_ : shared::CurrentClock();
}

Reply Handler::ServerFault()
{
    return Refusal(kServerFault);
}

bool Handler::KnowsCommand(int callNo, const QString &name)
{
    for (const Command &cmd : kCommands) {
        if (cmd.Which.Is(callNo, name))
            return true;
    }
    return false;
}

Reply Handler::Handle(const QString &envelope)
{
    Attempt a = Try(envelope, QString());
    return a.Answer ? std::move(*a.Answer) : ServerFault();
}

Handler::Attempt Handler::Try(const QString &envelope, const QString &peer, qint64 deadlineMs,
                              qint64 waitedMs)
{
    storage_.BeginRequest(deadlineMs);
    const auto end = qScopeGuard([this] { storage_.EndRequest(); });
    runAgain_ = false;
    Attempt a = TryOnce(envelope, peer, waitedMs);
    // After a database restart each connection is found dropped by the
    // first request that uses it: that request runs again on the connection
    // opened anew, within the same deadline, rather than fail a desk.
    if (runAgain_) {
        runAgain_ = false;
        a = TryOnce(envelope, peer, waitedMs);
        if (runAgain_) {
            runAgain_ = false;
            a.Answer = ServerFault();
        }
    }
    return a;
}

Handler::Attempt Handler::TryOnce(const QString &envelope, const QString &peer, qint64 waitedMs)
{
    Attempt a;
    const shared::ParsedEnvelope env = shared::ParseEnvelope(envelope);
    if (!env.Valid) {
        a.Answer = Refusal(u"Ugyldig forespørsel."_s);
        return a;
    }
    try {
        const std::optional<int> number = DepartmentNumber(env.DepartmentNo);
        if (env.CallNo == shared::calls::Login) {
            // By the number as read: "01" and "1" are one department to
            // the check, so they must be one to the count of failures too.
            const QString target = Target(u"login "_s + env.CompanyId + u'/' +
                                          (number ? QString::number(*number) : env.DepartmentNo));
            const auto refuse = [&a](const QString &why) {
                Reply r;
                shared::LoginReply refused;
                refused.DepartmentKey = u"0"_s;
                r.Lines << refused.Format();
                r.Message = CleanText(why);
                a.Answer = std::move(r);
                return std::move(a);
            };
            Admission admitted;
            Admit(admitted, storage_, throttle_, checks_, peer, target,
                  throttle_ && number && storage_.HasLoginFrom(env.CompanyId, *number, peer),
                  waitedMs);
            if (admitted.GiveUp) {
                metrics::LoginThrottled();
                return refuse(kTooManyGuesses);
            }
            if (admitted.RetryInMs > 0) {
                metrics::LoginThrottled();
                a.RetryInMs = admitted.RetryInMs;
                return a;
            }
            const std::optional<Department> d =
                number ? storage_.CheckPassword(env.CompanyId, *number, env.DepartmentPassword)
                       : std::nullopt;
            if (!d) {
                int failures = 0;
                qint64 wait = 0;
                if (throttle_) {
                    failures = throttle_->Failed(peer, target, SteadyMs());
                    wait = throttle_->DelayAfter(failures);
                    DepartmentGate().Failed(storage_, target, WallMs());
                }
                LogWrongPassword("login", env.CompanyId, env.DepartmentNo, peer, failures, wait);
                return refuse(kLoginRefused);
            }
            if (throttle_)
                throttle_->Succeeded(peer, target);
            const QString tag = NewLoginTag();
            storage_.RecordLogin(d->Key, tag, Now(), peer);
            Reply r;
            shared::LoginReply accepted{true, CleanText(d->CompanyName), QString::number(d->Key),
                                        CleanText(d->Name), tag};
            r.Lines << accepted.Format();
            Deliver(storage_, *d, r);
            a.Answer = std::move(r);
            return a;
        }

        const std::optional<qint64> key = Key(env.LoginKey);
        // The poll's search for an order to print rides on the login check.
        const bool poll = shared::commands::DepaStatus.Is(env.CallNo, env.Command);
        const std::optional<Department> d =
            number && key && !env.LoginTag.isEmpty()
                ? storage_.Authenticate(env.CompanyId, *number, env.DepartmentPassword,
                                        env.LoginTag, *key, poll ? Clock().NowUtc() : QDateTime())
                : std::nullopt;
        if (!d) {
            a.Answer = Refusal(kNotLoggedIn);
            return a;
        }

        const Command *command = nullptr;
        for (const Command &cmd : kCommands) {
            if (cmd.Which.Is(env.CallNo, env.Command)) {
                command = &cmd;
                break;
            }
        }
        Reply r;
        if (!command) {
            r = Refusal(u"Ukjent kommando "_s + env.Command + u" (kall "_s +
                        QString::number(env.CallNo) + u")."_s);
        } else {
            Call call{storage_,
                      *d,
                      Clock(),
                      env.Command,
                      env.Params.isEmpty() ? QStringList()
                                           : env.Params.split(shared::FieldSeparator),
                      throttle_,
                      lists_,
                      peer,
                      env.LoginTag,
                      checks_,
                      waitedMs};
            r = command->Run(call);
            if (call.RetryInMs > 0) {
                a.RetryInMs = call.RetryInMs;
                return a;
            }
        }
        Deliver(storage_, *d, r);
        a.Answer = std::move(r);
        return a;
    } catch (const StorageBusy &e) {
        // Nothing was done; the network side asks again shortly, so the
        // worker serves other desks in between.
        qCDebug(lcServer) << e.what();
        a.Locked = true;
        a.RetryInMs = 50;
        return a;
    } catch (const StorageError &e) {
        // A lost connection is logged by the storage, once per outage.
        Storage::Recovery found = Storage::Recovery::Lost;
        metrics::DatabaseError();
        try {
            found = storage_.Recover();
        } catch (const StorageError &again) {
            qCWarning(lcServer) << again.what();
        }
        if (found == Storage::Recovery::StatementFailed)
            qCWarning(lcServer) << e.what();
        if (found == Storage::Recovery::Reconnected)
            runAgain_ = true;
        a.Answer = ServerFault();
        return a;
    }
}

QByteArray Handler::Respond(QByteArrayView request)
{
    const HttpRequest req = ParseHttpRequest(request);
    if (req.Status == ParseStatus::Incomplete)
        return ErrorPage(400);
    if (req.Status != ParseStatus::Complete)
        return ErrorPageFor(req.Status);
    return HttpReply(Handle(req.Envelope));
}

} // namespace server
