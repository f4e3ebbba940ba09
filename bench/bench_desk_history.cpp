// Opening the history of a busy branch against the reference server: the
// window with its first load of the latest 100 orders, and the choice of a
// day with 2,000 orders. Reports medians of several rounds next to the
// server's share (request to last byte on a plain socket) and the desk's
// share (the same replies served at once from this process).
// Usage: bench_desk_history [ORDERS_OF_THE_DAY] [ROUNDS] (default 2000, 7).
#include "app/global.h"
#include "bench/deskbench.h"
#include "bench/median.h"
#include "desk/neworders.h"
#include "history/frmhistory.h"
#include "history/history.h"
#include "link/comm.h"
#include "shared/clock.h"
#include "shared/protocol.h"
#include "tests/server/serverprocess.h"
#include "tests/support/scriptedserver.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

using bench::Median;

double ServerShareMs(quint16 port, const QString &params, QByteArray *raw = nullptr)
{
    return deskbench::ServerShareMs(port, shared::commands::History.CallNo,
                                    shared::commands::History.Name, params, raw);
}

int TodayKey()
{
    return history::FilterEntries(shared::Today()).at(1).Key;
}

struct Round
{
    double OpenMs = 0; // window built, shown and its first load done
    double DayMs = 0;  // the day chosen in the filter and loaded
    int Latest = 0;
    int Day = 0;
    bool FirstSelected = true;
};

Round OpenAndChooseToday()
{
    Round r;
    QElapsedTimer t;
    t.start();
    history::frmHistory form;
    form.show();
    // The first load runs when the window is first activated.
    while (!form.HistoryActivated() && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    r.OpenMs = double(t.nsecsElapsed()) / 1e6;
    r.Latest = form.lstList->count();

    t.restart();
    form.cmbFilter->setCurrentIndex(1);
    emit form.cmbFilter->activated(1);
    r.DayMs = double(t.nsecsElapsed()) / 1e6;
    r.Day = form.lstList->count();
    r.FirstSelected = desk::HasSelection(form.lstList) && form.lstList->currentRow() == 0;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int orders = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

    QTemporaryDir dir;
    deskbench::Server server;
    // The demo's own orders of today come on top of the extra ones.
    if (!server.Start(dir.filePath(u"bench.db"_s), orders) ||
        !deskbench::LoginDemo(dir.path() + u'/', server.HostPort())) {
        std::fputs("bench_desk_history: no server or no login\n", stderr);
        return 1;
    }
    const QString latestParams =
        history::HistoryParams(app::Global().DepartmentKey, shared::LatestHundredKey);
    const QString dayParams = history::HistoryParams(app::Global().DepartmentKey, TodayKey());

    QList<double> serverLatest, serverDay, openMs, dayMs;
    Round last;
    bool ok = true;
    for (int i = 0; i < rounds; ++i) {
        serverLatest << ServerShareMs(server.Port(), latestParams);
        serverDay << ServerShareMs(server.Port(), dayParams);
        last = OpenAndChooseToday();
        openMs << last.OpenMs;
        dayMs << last.DayMs;
        ok = ok && last.Latest == 100 && last.Day >= orders && last.FirstSelected;
    }

    // The desk's own share: the same replies served at once from here.
    QByteArray latestReply, dayReply;
    ServerShareMs(server.Port(), latestParams, &latestReply);
    ServerShareMs(server.Port(), dayParams, &dayReply);
    testsupport::ScriptedServer local;
    local.SetHandler([&](const QByteArray &request) {
        testsupport::ScriptedReply reply;
        reply.Pieces = {request.contains(QByteArray::number(shared::LatestHundredKey)) ? latestReply
                                                                                       : dayReply};
        return reply;
    });
    app::Global().ServerHost = local.HostPort();
    QList<double> deskOpenMs, deskDayMs;
    for (int i = 0; i < rounds; ++i) {
        const Round r = OpenAndChooseToday();
        deskOpenMs << r.OpenMs;
        deskDayMs << r.DayMs;
        ok = ok && r.Latest == last.Latest && r.Day == last.Day;
    }

    std::printf("latest %d lines, day %d lines (key %s), median of %d rounds:\n", last.Latest,
                last.Day, qPrintable(dayParams.section(QChar(0xB9), 1)), rounds);
    std::printf("  server share, latest 100:             %8.1f ms\n", Median(serverLatest));
    std::printf("  opening with the latest 100:          %8.1f ms\n", Median(openMs));
    std::printf("    the desk's share:                   %8.1f ms\n", Median(deskOpenMs));
    std::printf("  server share, the day:                %8.1f ms\n", Median(serverDay));
    std::printf("  choosing the day (load and select):   %8.1f ms (limit 300 ms)\n", Median(dayMs));
    std::printf("    the desk's share:                   %8.1f ms\n", Median(deskDayMs));
    std::printf("  day load / server share:              %8.2f\n",
                Median(dayMs) / std::max(Median(serverDay), 0.001));
    std::printf("  lines and selection as expected: %s\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
