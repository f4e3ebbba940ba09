// What a 5-second WaitSeconds costs the machine: CPU time of the process over
// wall time, from getrusage. A busy loop over processEvents, the way a wait
// must not be written, runs beside it for comparison.
#include "ui/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace {

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Wait> void Measure(benchmark::State &state, Wait wait)
{
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        const double cpuBefore = CpuSeconds();
        timer.start();
        wait();
        wall += double(timer.nsecsElapsed()) / 1e9;
        cpu += CpuSeconds() - cpuBefore;
    }
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = cpu;
    state.counters["cpu_share_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
}

void BM_WaitSeconds5(benchmark::State &state)
{
    Measure(state, [] { ui::WaitSeconds(5.0f); });
}
BENCHMARK(BM_WaitSeconds5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpinningWait1(benchmark::State &state)
{
    Measure(state, [] {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 1000)
            QCoreApplication::processEvents();
    });
}
BENCHMARK(BM_SpinningWait1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
