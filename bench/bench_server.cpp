// The CPU cost of one desk request inside krvserver, without the network:
// the HTTP parse, the envelope, the login check and the command against a
// SQLite file, as a worker thread runs them. Beside the wrk figures this
// shows how much of a request's time is the server's own work.
#include "server/net/http.h"
#include "server/net/metrics.h"
#include "server/protocol/handler.h"
#include "server/store/demo.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace Qt::StringLiterals;

namespace {

struct Demo
{
    QTemporaryDir Dir;
    std::unique_ptr<server::Storage> Db;
    std::unique_ptr<server::Handler> Handler;
    shared::Identity Who;

    explicit Demo(int extraOrders = 0)
    {
        Db = server::OpenStorage(Dir.filePath(u"bench.sqlite"_s));
        const QDateTime now = QDateTime::currentDateTime();
        server::SeedDemo(*Db, now);
        const auto d = Db->FindDepartment(server::DemoCompanyId, server::DemoDepartmentNo);
        for (int i = 0; d && i < extraOrders; ++i)
            Db->AddOrder(d->Key, server::DemoOrder(quint32(i)), now);
        Handler = std::make_unique<server::Handler>(*Db);
        Who.CompanyId = server::DemoCompanyId;
        Who.DepartmentNo = QString::number(server::DemoDepartmentNo);
        Who.DepartmentPassword = server::DemoPassword;
        const shared::DecodedReply login =
            shared::ParseReply(shared::FromWin1252(Send(shared::calls::Login, {}, {})));
        const shared::LoginReply in =
            shared::LoginReply::Parse(login.Lines.value(0)).value_or(shared::LoginReply{});
        Who.LoginKey = in.Key();
        Who.LoginTag = in.Tag;
    }
    QByteArray Request(shared::Command command, const QString &params) const
    {
        return Request(command.CallNo, command.Name, params);
    }
    QByteArray Request(int call, const QString &command, const QString &params) const
    {
        return shared::HttpRequest(
            shared::UrlEncodeEnvelope(shared::BuildEnvelope(call, command, params, Who)),
            u"127.0.0.1"_s);
    }
    QByteArray Send(int call, const QString &command, const QString &params)
    {
        return Handler->Respond(Request(call, command, params));
    }
};

void BM_DepaStatus(benchmark::State &state)
{
    Demo demo;
    const QByteArray request =
        demo.Request(shared::commands::DepaStatus, shared::FormatNumber(demo.Who.LoginKey));
    for (auto _ : state)
        benchmark::DoNotOptimize(demo.Handler->Respond(request));
}
BENCHMARK(BM_DepaStatus)->Unit(benchmark::kMicrosecond);

// The poll as a server with --metrics answers it: the figures counted as
// the network side counts them, beside BM_DepaStatus without.
void BM_DepaStatusCounted(benchmark::State &state)
{
    Demo demo;
    const QByteArray request =
        demo.Request(shared::commands::DepaStatus, shared::FormatNumber(demo.Who.LoginKey));
    server::metrics::Enable();
    for (auto _ : state) {
        const QString envelope = server::ParseHttpRequest(request).Envelope;
        QElapsedTimer handling;
        handling.start();
        const server::Handler::Attempt a = demo.Handler->Try(envelope, u"127.0.0.1"_s);
        server::metrics::Answered(envelope, *a.Answer, double(handling.nsecsElapsed()) / 1e9);
        benchmark::DoNotOptimize(server::HttpReply(*a.Answer));
    }
}
BENCHMARK(BM_DepaStatusCounted)->Unit(benchmark::kMicrosecond);

// The demo's day alone, and a list of 10,000 undelivered orders.
void BM_Undeliv(benchmark::State &state)
{
    Demo demo(int(state.range(0)));
    const QByteArray request =
        demo.Request(shared::commands::Undelivered, shared::FormatNumber(demo.Who.LoginKey));
    for (auto _ : state)
        benchmark::DoNotOptimize(demo.Handler->Respond(request));
}
BENCHMARK(BM_Undeliv)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The first reload after a change, which another connection made (as the
// other workers, or the order intake, do): the list is read and laid out
// anew, and the department marked as having seen it.
void BM_UndelivAfterChange(benchmark::State &state)
{
    Demo demo(int(state.range(0)));
    const QByteArray request =
        demo.Request(shared::commands::Undelivered, shared::FormatNumber(demo.Who.LoginKey));
    const auto department = qint64(demo.Who.LoginKey);
    const qint64 order = demo.Db->LatestOrders(department, 1).front().Key;
    std::unique_ptr<server::Storage> writer =
        server::OpenStorage(demo.Dir.filePath(u"bench.sqlite"_s));
    for (auto _ : state) {
        state.PauseTiming();
        // Changes the version and nothing the list shows.
        writer->SetExtraDiscount(department, order, 0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(demo.Handler->Respond(request));
    }
}
BENCHMARK(BM_UndelivAfterChange)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State &state)
{
    Demo demo;
    const QByteArray request =
        demo.Request(shared::commands::DepaStatus, shared::FormatNumber(demo.Who.LoginKey));
    for (auto _ : state) {
        const server::HttpRequest r = server::ParseHttpRequest(request);
        benchmark::DoNotOptimize(shared::ParseEnvelope(r.Envelope));
    }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
