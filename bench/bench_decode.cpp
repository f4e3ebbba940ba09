// Decoding a large reply against one scan of the same bytes for the end
// marker, the least any reader of the reply must do. 100,000 list lines make
// about 8 MB; the doubled size shows whether the time grows in proportion.
#include "link/comm.h"
#include "shared/text.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

QByteArray MakeReply(int lines)
{
    QByteArray r = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<1>";
    r.reserve(qsizetype(lines) * 82 + 128);
    for (int i = 1; i <= lines; ++i) {
        QByteArray n = QByteArray::number(1000000 + i);
        r += "<2>" + n + "\xB9" + n +
             "  Storgata 12, 0155 Oslo     Pizza Grandiosa x2  kr 298,00 </2>";
    }
    r += "!+!+!+";
    return r;
}

void BM_FindEndMarker(benchmark::State &state)
{
    const QByteArray bytes = MakeReply(int(state.range(0)));
    const std::string text(bytes.constData(), size_t(bytes.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(text.find("!+!+!+"));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
    state.counters["MB"] = double(bytes.size()) / 1e6;
}

// What the exchange calls: the received bytes.
void BM_DecodeReplyBytes(benchmark::State &state)
{
    const QByteArray bytes = MakeReply(int(state.range(0)));
    qsizetype lines = 0;
    for (auto _ : state) {
        lines = comm::DecodeReplyBytes(bytes).Lines.size();
        benchmark::DoNotOptimize(lines);
    }
    if (lines != state.range(0))
        state.SkipWithError("wrong line count");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

// The text form of the same reply.
void BM_DecodeReplyText(benchmark::State &state)
{
    const QString text = shared::FromWin1252(MakeReply(int(state.range(0))));
    qsizetype lines = 0;
    for (auto _ : state) {
        lines = comm::DecodeReply(text).Lines.size();
        benchmark::DoNotOptimize(lines);
    }
    if (lines != state.range(0))
        state.SkipWithError("wrong line count");
}

} // namespace

BENCHMARK(BM_FindEndMarker)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeReplyBytes)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeReplyText)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
