// CPU share of the desk idling on the new-orders screen while the server has
// nothing new: the screen's timer polls every 30 seconds. Measured with
// getrusage over the whole window after the first activation; the server's
// share comes from /proc. Usage: bench_desk_idle [SECONDS] (default 300).
#include "app/global.h"
#include "bench/deskbench.h"
#include "desk/frmneworders.h"
#include "desk/neworders.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;

    QTemporaryDir dir;
    deskbench::Server server;
    if (!server.Start(dir.filePath(u"bench.db"_s), 0) ||
        !deskbench::LoginDemo(dir.path() + u'/', server.HostPort())) {
        std::fputs("bench_desk_idle: no server or no login\n", stderr);
        return 1;
    }

    desk::frmNewOrders form;
    int ticks = 0;
    QObject::connect(form.Timer1, &QTimer::timeout, [&ticks] { ++ticks; });
    double cpu0 = 0, serverCpu0 = 0;
    QElapsedTimer wall;
    // Measuring starts once the first activation has printed what waited.
    QTimer start;
    start.setInterval(50);
    QObject::connect(&start, &QTimer::timeout, [&] {
        if (!desk::Desk().DeskActivated || desk::Desk().PollBusy)
            return;
        start.stop();
        cpu0 = deskbench::OwnCpuSeconds();
        serverCpu0 = testsupport::ProcessCpuSeconds(server.Pid());
        wall.start();
        ticks = 0;
        QTimer::singleShot(seconds * 1000, &form, [&form] { form.done(0); });
    });
    start.start();
    form.exec();

    const double elapsed = wall.elapsed() / 1000.0;
    const double cpu = deskbench::OwnCpuSeconds() - cpu0;
    const double serverCpu = testsupport::ProcessCpuSeconds(server.Pid()) - serverCpu0;
    std::printf("idle new-orders screen for %.0f s, %d timer ticks, about %d polls:\n", elapsed,
                ticks, ticks / 3);
    std::printf("  desk CPU   %.3f s = %.3f %% of one core (limit 1 %%)\n", cpu,
                100.0 * cpu / elapsed);
    std::printf("  server CPU %.3f s = %.3f %% of one core\n", serverCpu,
                100.0 * serverCpu / elapsed);
    return 100.0 * cpu / elapsed < 1.0 ? 0 : 1;
}
