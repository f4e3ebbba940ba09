#include "link/comm.h"

#include "app/endprogram.h"
#include "app/global.h"
#include "link/frmsock.h"
#include "shared/clock.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "ui/itemdata.h"
#include "ui/msgbox.h"

#include <QFile>
#include <QListWidget>
#include <QSaveFile>

#include <cmath>

using namespace Qt::StringLiterals;

namespace comm {

namespace {

bool g_running = false;

UpdateHandler &Updater()
{
    static UpdateHandler handler;
    return handler;
}

// Cleared on entry and on every way out, so an exchange that ends by a
// message box or an early return never blocks the next one.
class RunningGuard
{
public:
    RunningGuard() { g_running = true; }
    ~RunningGuard() { g_running = false; }
    RunningGuard(const RunningGuard &) = delete;
    RunningGuard &operator=(const RunningGuard &) = delete;
};

constexpr QStringView SessionFile = u"KRVMini.001";

} // namespace

ReplySlots &Slots()
{
    static ReplySlots state;
    return state;
}

QString &LoginTag()
{
    static QString tag;
    return tag;
}

double &LoginKey()
{
    static double key = 0;
    return key;
}

QString &PendingRequest()
{
    static QString request;
    return request;
}

int &ConnectFailures()
{
    static int failures = 0;
    return failures;
}

void SetUpdateHandler(UpdateHandler handler)
{
    Updater() = std::move(handler);
}

bool ExchangeRunning()
{
    return g_running;
}

bool BuildRequest(int callNo, const QString &command, const QString &params)
{
    if (g_running)
        return false;
    RunningGuard guard;

    Slots() = ReplySlots{};
    const app::AppState &g = app::Global();
    shared::Identity who;
    who.CompanyId = g.CompanyId;
    who.DepartmentNo = g.DepartmentNo;
    who.DepartmentPassword = g.DepartmentPassword;
    who.LoginTag = LoginTag();
    who.LoginKey = LoginKey();
    PendingRequest() = shared::BuildEnvelope(callNo, command, params, who);

    frmSock window;
    window.exec();
    return true;
}

namespace {

void ActOn(shared::DecodedReply reply)
{
    ReplySlots &s = Slots();
    s.ReplyLineCount = reply.Lines.size();
    s.ReplyLines = std::move(reply.Lines);
    s.ReplyResult = reply.Result;

    if (!reply.Message.isEmpty())
        ui::ShowInfo(reply.Message);
    if (reply.Order == 1)
        app::EndProgram();
    if (reply.Order == 2 && Updater())
        Updater()(app::Global().UpdateHost);
}

} // namespace

void DecodeReply(const QString &replyText)
{
    ActOn(shared::ParseReply(replyText));
}

void DecodeReplyBytes(QByteArrayView replyBytes)
{
    ActOn(shared::ParseReplyBytes(replyBytes));
}

void FillList(const QString &command, QListWidget *list, const QString &params)
{
    if (!BuildRequest(2, command, params) || !list)
        return;
    for (const QString &line : std::as_const(Slots().ReplyLines)) {
        const QStringList fields = line.split(shared::FieldSeparator);
        if (fields.size() != 2)
            continue;
        auto *item = new QListWidgetItem(fields.at(1), list);
        // The default rounding mode rounds halves to even. The key stays a
        // double, so one beyond the 32-bit range keeps its row and its value.
        ui::SetItemData(item, std::nearbyint(shared::LeadingNumber(fields.at(0))));
    }
}

QStringList GetList(const QString &command, const QString &params)
{
    QStringList out{QString()};
    if (BuildRequest(4, command, params))
        out += Slots().ReplyLines;
    return out;
}

CallResult ServerCall(const QString &command, const QString &params)
{
    if (!BuildRequest(5, command, params))
        return {};
    ReplySlots &s = Slots();
    if (!s.ReplyResult.isEmpty()) {
        const QStringList parts = s.ReplyResult.split(shared::FieldSeparator);
        s.Result1 = parts.at(0);
        if (parts.size() > 1)
            s.Result2 = parts.at(1);
    }
    return {s.Result1, s.Result2};
}

QString GetStrField(const QString &table, const QString &field, double key)
{
    return ServerCall(u"GETSTRFLD"_s, Params({table, field, shared::FormatNumber(key)})).Result1;
}

double GetDblField(const QString &table, const QString &field, double key)
{
    return shared::LeadingNumber(
        ServerCall(u"GETDBLFLD"_s, Params({table, field, shared::FormatNumber(key)})).Result1);
}

bool Login()
{
    if (!BuildRequest(1, QString(), QString()))
        return false;
    const ReplySlots &s = Slots();
    if (s.ReplyLineCount != 1)
        return false;
    const QStringList fields = s.ReplyLines.at(0).split(shared::FieldSeparator);
    app::AppState &g = app::Global();
    if (fields.size() < 5) {
        g.LoggedIn = false;
        return false;
    }
    // Stored even when refused: the next attempt sends this tag and key back.
    g.LoggedIn = fields.at(0) == u"T";
    g.CompanyName = fields.at(1);
    LoginKey() = shared::LeadingNumber(fields.at(2));
    g.DepartmentName = fields.at(3);
    LoginTag() = fields.at(4);
    return true;
}

void SaveSession()
{
    const app::AppState &g = app::Global();
    QSaveFile file(app::LocalFile(SessionFile));
    if (!file.open(QIODevice::WriteOnly))
        return;
    const QDateTime now = shared::Now();
    const QString text = shared::Trim(g.CompanyName) + u"\r\n" + shared::Trim(g.DepartmentName) +
                         u"\r\n" + shared::DateText(now.date()) + u"  " +
                         shared::TimeText(now.time()) + u"\r\n";
    file.write(shared::ToWin1252(text));
    file.commit();
}

void LoadSession()
{
    app::AppState &g = app::Global();
    g.CompanyName.clear();
    g.DepartmentName.clear();
    QFile file(app::LocalFile(SessionFile));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString text = shared::FromWin1252(file.readAll());
    QStringList lines = text.split(u'\n');
    for (QString &line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    if (!lines.isEmpty())
        g.CompanyName = shared::Trim(lines.at(0));
    if (lines.size() > 1)
        g.DepartmentName = shared::Trim(lines.at(1));
}

QString Params(const QStringList &fields)
{
    return fields.join(shared::FieldSeparator);
}

HostPort SplitServerHost(const QString &serverHost)
{
    HostPort hp;
    hp.Host = serverHost;
    const qsizetype colon = serverHost.indexOf(u':');
    // Exactly one colon with a port after it; anything else (an IPv6 literal,
    // a stray colon) is taken as a host name on port 80.
    if (colon < 0 || colon != serverHost.lastIndexOf(u':'))
        return hp;
    bool ok = false;
    const uint port = QStringView(serverHost).mid(colon + 1).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return hp;
    hp.Host = serverHost.left(colon);
    hp.Port = static_cast<quint16>(port);
    return hp;
}

} // namespace comm
