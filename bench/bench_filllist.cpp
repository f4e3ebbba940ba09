// Filling the order list from decoded rows: the desk's one batched insertion
// against one item at a time, at sizes where a cost that grows faster than
// the list would show.
#include "link/filllist.h"
#include "ui/itemdata.h"
#include "ui/listbox.h"

#include <QApplication>

#include <benchmark/benchmark.h>

namespace {

QList<comm::ListRow> Rows(int count)
{
    QList<comm::ListRow> rows;
    rows.reserve(count);
    for (int i = 1; i <= count; ++i)
        rows.append(
            {double(1000000 + i),
             QString::number(1000000 + i) +
                 QStringLiteral("  Storgata 12, 0155 Oslo     7-B4   298,00  12.12.2026  18:01")});
    return rows;
}

void BM_AppendRows(benchmark::State &state)
{
    const QList<comm::ListRow> rows = Rows(int(state.range(0)));
    for (auto _ : state) {
        ui::ListBox list;
        list.resize(720, 460);
        list.show();
        comm::AppendRows(&list, rows);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(list.count());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OneItemAtATime(benchmark::State &state)
{
    const QList<comm::ListRow> rows = Rows(int(state.range(0)));
    for (auto _ : state) {
        ui::ListBox list;
        list.resize(720, 460);
        list.show();
        for (const comm::ListRow &row : rows)
            ui::SetItemData(new QListWidgetItem(row.Text, &list), row.Key);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(list.count());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_AppendRows)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneItemAtATime)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Runs without a display, as the other benchmarks do.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
