// The order print's own costs for a long order (5,000 lines): the print file,
// the batch runner's copy, and the system printer rendered to a PDF. Then a
// usual order (40 lines) to a network printer on loopback, next to the bare
// connect-write-close it is built on, and the time a dead printer holds the
// screen.
#include "app/global.h"
#include "platform/batchrunner.h"
#include "print/print.h"
#include "print/printerport.h"
#include "print/systemprinter.h"
#include "tests/print/fakeescpos.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>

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

QByteArray UsualOrder()
{
    QByteArray job("\x0F");
    for (int i = 1; i <= 40; ++i)
        job += "2 stk Sm\x9B"
               "rbr\x9B"
               "d med r\x9B"
               "dl\x9B"
               "k       kr   129,00\r\n";
    return job;
}

// The job as the desk sends it: connect, status, job, status, close.
void BM_NetworkPrinterJob(benchmark::State &state)
{
    testsupport::FakeEscPosPrinter printer;
    const QByteArray job = UsualOrder();
    for (auto _ : state) {
        const print::JobResult r = print::SendToNetworkPrinter(u"127.0.0.1"_s, printer.Port(), job);
        if (!r.Printed)
            state.SkipWithError(qPrintable(r.Detail));
        printer.Jobs.clear();
    }
}
BENCHMARK(BM_NetworkPrinterJob)->Unit(benchmark::kMicrosecond);

// The write itself: the same bytes over a bare connection to the same
// printer, connect, write, close, in the same kind of local event loop.
void BM_BareSocketWrite(benchmark::State &state)
{
    testsupport::FakeEscPosPrinter printer;
    const QByteArray job = UsualOrder();
    for (auto _ : state) {
        QTcpSocket socket;
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write(job); });
        QObject::connect(&socket, &QTcpSocket::bytesWritten, &loop, [&] {
            if (socket.bytesToWrite() == 0)
                socket.disconnectFromHost();
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
        socket.connectToHost(u"127.0.0.1"_s, printer.Port());
        loop.exec();
        printer.Jobs.clear();
    }
}
BENCHMARK(BM_BareSocketWrite)->Unit(benchmark::kMicrosecond);

// A printer that is dead in each way: the wall time of one job against the
// deadlines that bound it (counter "bound_ms").
void BM_DeadPrinter(benchmark::State &state)
{
    const auto mode = testsupport::FakeEscPosPrinter::Mode(state.range(0));
    testsupport::FakeEscPosPrinter printer;
    printer.SetBehaviour(mode);
    const print::PrinterDeadlines d = print::CurrentPrinterDeadlines();
    const QByteArray job = UsualOrder();
    double worst = 0;
    for (auto _ : state) {
        QElapsedTimer held;
        held.start();
        benchmark::DoNotOptimize(print::SendToNetworkPrinter(u"127.0.0.1"_s, printer.Port(), job));
        worst = std::max(worst, double(held.elapsed()));
    }
    state.counters["worst_ms"] = worst;
    state.counters["bound_ms"] = d.ConnectMs + 2 * d.StatusMs + d.WriteMs;
}
BENCHMARK(BM_DeadPrinter)
    ->Arg(testsupport::FakeEscPosPrinter::Refuses)
    ->Arg(testsupport::FakeEscPosPrinter::Stalls)
    ->Arg(testsupport::FakeEscPosPrinter::Silent)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
