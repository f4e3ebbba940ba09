// The order print's own costs for a long order (5,000 lines): the print file,
// the batch runner's copy, and the system printer rendered to a PDF.
#include "app/global.h"
#include "platform/batchrunner.h"
#include "print/print.h"
#include "print/systemprinter.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace Qt::StringLiterals;

namespace {

QStringList LongOrder()
{
    QStringList lines{QString()};
    for (int i = 1; i <= 5000; ++i)
        lines << u"%1 stk Smørbrød med rødløk og ærter     kr %2,00"_s.arg(i % 9 + 1).arg(i, 6);
    return lines;
}

void BM_WritePrintFile(benchmark::State &state)
{
    QTemporaryDir dir;
    const QStringList lines = LongOrder();
    const QString file = dir.filePath(u"PRINT.TXT"_s);
    for (auto _ : state)
        print::WritePrintFile(lines, file);
}
BENCHMARK(BM_WritePrintFile)->Unit(benchmark::kMillisecond);

void BM_BatchCopyToDevice(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(u"PRINT.TXT"_s);
    print::WritePrintFile(LongOrder(), file);
    const platform::DeviceMap devices{{u"LPT1"_s, dir.filePath(u"lp0"_s)}};
    for (auto _ : state) {
        const platform::BatchPlan plan =
            platform::PlanBatchText(u"copy %1 %2\r\n\r\n"_s, {file, u"LPT1"_s}, devices);
        benchmark::DoNotOptimize(platform::RunCopies(plan.Copies));
    }
}
BENCHMARK(BM_BatchCopyToDevice)->Unit(benchmark::kMillisecond);

void BM_SystemPrinterPdf(benchmark::State &state)
{
    QTemporaryDir dir;
    const QStringList lines = LongOrder();
    print::SetPrinterMaker([&dir] {
        auto printer = std::make_unique<print::QtSystemPrinter>(QStringList{u"Courier"_s});
        printer->Printer().setOutputFormat(QPrinter::PdfFormat);
        printer->Printer().setOutputFileName(dir.filePath(u"order.pdf"_s));
        return printer;
    });
    for (auto _ : state)
        benchmark::DoNotOptimize(print::PrintOnSystemPrinter(lines));
    print::SetPrinterMaker(nullptr);
}
BENCHMARK(BM_SystemPrinterPdf)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
