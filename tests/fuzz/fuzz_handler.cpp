// Drives the server's whole request handling with arbitrary commands and
// parameter texts from a logged-in desk, against a demo database: bad
// keys, wrong field counts, tags and SQL metacharacters inside parameters.
// Whatever comes in, the answer is a well-formed HTTP response, and a reply
// body never carries a "<" or ">" that the desk would read as a tag.
#include "server/protocol/handler.h"
#include "server/store/demo.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// In the order the corpus was made for: each name once, whatever its calls.
namespace cmd = shared::commands;
const QString Commands[] = {cmd::Undelivered.Name,
                            cmd::DriveOut.Name,
                            cmd::DriverKeyName.Name,
                            cmd::EmployeeSettlement.Name,
                            cmd::PrintEmployeeSettlement.Name,
                            cmd::DepartmentSettlement.Name,
                            cmd::PrintDepartmentSettlement.Name,
                            cmd::DepaStatus.Name,
                            cmd::PdPrinted.Name,
                            cmd::PrintOrder.Name,
                            cmd::DriveBackList.Name,
                            cmd::ExtraDiscount.Name,
                            cmd::GetDblField.Name,
                            cmd::GetStrField.Name,
                            cmd::History.Name,
                            cmd::CancelOrder.Name};
const int Calls[] = {shared::calls::Login, shared::calls::Rows, shared::calls::Lines,
                     shared::calls::Result};

struct World
{
    std::unique_ptr<QTemporaryDir> Dir;
    std::unique_ptr<server::Storage> Db;
    std::unique_ptr<server::Handler> Handler;
    shared::Identity Who;
};

World *TheWorld = nullptr;

bool Login(World &w)
{
    const QByteArray response = w.Handler->Respond(
        shared::HttpRequest(shared::UrlEncodeEnvelope(shared::BuildEnvelope(
                                shared::calls::Login, QString(), QString(), w.Who)),
                            u"fuzz"_s));
    const shared::DecodedReply r = shared::ParseReply(shared::FromWin1252(response));
    const std::optional<shared::LoginReply> login = shared::LoginReply::Parse(r.Lines.value(0));
    if (!login || !login->Accepted)
        return false;
    w.Who.LoginKey = login->Key();
    w.Who.LoginTag = login->Tag;
    return true;
}

// Every "<" or ">" in a reply body must belong to one of the reply's tags.
void CheckResponse(const QByteArray &response)
{
    if (!response.startsWith("HTTP/1.1 "))
        __builtin_trap();
    if (!response.startsWith("HTTP/1.1 200 "))
        return;
    const qsizetype head = response.indexOf("\r\n\r\n");
    if (head < 0)
        __builtin_trap();
    QByteArray body = response.mid(head + 4);
    if (!body.startsWith("<1>") || !body.endsWith("!+!+!+"))
        __builtin_trap();
    for (const char *tag : {"<1>", "<2>", "</2>", "<3>", "</3>", "<4>", "</4>", "<6>", "</6>"})
        body.replace(tag, "");
    if (body.contains('<') || body.contains('>'))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    TheWorld = new World;
    World &w = *TheWorld;
    // Memory-backed when possible: every confirmed change is synced.
    const QString base = QDir(u"/dev/shm"_s).exists() ? u"/dev/shm"_s : QDir::tempPath();
    w.Dir = std::make_unique<QTemporaryDir>(base + u"/krvfuzz-XXXXXX"_s);
    w.Db = server::OpenStorage(w.Dir->filePath(u"fuzz.sqlite"_s));
    server::SeedDemo(*w.Db, QDateTime::currentDateTime());
    w.Handler = std::make_unique<server::Handler>(*w.Db);
    w.Who.CompanyId = server::DemoCompanyId;
    w.Who.DepartmentNo = QString::number(server::DemoDepartmentNo);
    w.Who.DepartmentPassword = server::DemoPassword;
    if (!Login(w))
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 4096)
        return 0;
    World &w = *TheWorld;
    const QByteArrayView rest(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3));
    const uint8_t mode = data[0];
    if (mode % 8 == 0) {
        // The bytes as a whole request, as anyone on the network may send.
        CheckResponse(w.Handler->Respond(rest));
        return 0;
    }
    const int call = Calls[data[1] % 4];
    constexpr size_t known = sizeof(Commands) / sizeof(Commands[0]);
    QString command;
    QString params = shared::FromWin1252(rest);
    if (data[2] < 0xF0) {
        command = Commands[data[2] % known];
    } else {
        // A command name of its own: up to the first separator.
        const qsizetype cut = params.indexOf(shared::FieldSeparator);
        command = cut < 0 ? params : params.left(cut);
        params = cut < 0 ? QString() : params.mid(cut + 1);
    }
    shared::Identity who = w.Who;
    if (mode % 8 == 7)
        who.LoginTag = params.left(8); // an unknown or forged tag
    const QByteArray response = w.Handler->Respond(shared::HttpRequest(
        shared::UrlEncodeEnvelope(shared::BuildEnvelope(call, command, params, who)), u"fuzz"_s));
    CheckResponse(response);
    // A login hands out a new tag; carry on with it.
    if (call == 1 && !Login(w))
        __builtin_trap();
    return 0;
}
