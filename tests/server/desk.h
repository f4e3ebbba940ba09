#pragma once

#include "server/protocol/handler.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QString>
#include <QStringList>

// One desk as the server tests drive it: its identity and what its login
// gave it. Requests go through the link's own envelope, URL encoding and
// HTTP text, and replies through its parser, so the server sees the bytes a
// real desk sends.
namespace servertest {

using namespace Qt::StringLiterals;

inline QString Join(const QStringList &fields)
{
    return fields.join(shared::FieldSeparator);
}

struct Desk
{
    shared::Identity Id;

    shared::DecodedReply Send(server::Handler &h, int call, const QString &command,
                              const QString &params = {}) const
    {
        const QString envelope = shared::BuildEnvelope(call, command, params, Id);
        const QByteArray request =
            shared::HttpRequest(shared::UrlEncodeEnvelope(envelope), u"localhost"_s);
        const QByteArray response = h.Respond(request);
        return shared::ParseReply(shared::FromWin1252(response));
    }
    // Call 5: the result split like ServerCall does.
    QStringList Call(server::Handler &h, const QString &command, const QString &params) const
    {
        const shared::DecodedReply r = Send(h, 5, command, params);
        return r.Result.isEmpty() ? QStringList() : r.Result.split(shared::FieldSeparator);
    }
    bool Login(server::Handler &h)
    {
        const shared::DecodedReply r = Send(h, 1, {});
        if (r.Lines.size() != 1)
            return false;
        const std::optional<shared::LoginReply> login = shared::LoginReply::Parse(r.Lines[0]);
        if (!login || !login->Accepted)
            return false;
        Id.LoginKey = login->Key();
        Id.LoginTag = login->Tag;
        return true;
    }
    QString Key() const { return shared::FormatNumber(Id.LoginKey); }
};

} // namespace servertest
