// Reload of the new-orders list with 10,000 undelivered orders against the
// reference server, the selection kept. Reports the median of several
// reloads, split into the server's share (request to last byte on a plain
// socket), the exchange (the desk's request with its decoding) and the whole
// reload (exchange, list rows, selection): of a list the server has laid out
// already (a second desk, a reload by hand) and of the first reload after a
// change, which the server reads and lays out anew.
#include "app/global.h"
#include "bench/deskbench.h"
#include "bench/median.h"
#include "desk/neworders.h"
#include "link/comm.h"
#include "server/store/demo.h"
#include "server/store/storage.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/wire.h"
#include "tests/server/serverprocess.h"
#include "tests/support/scriptedserver.h"
#include "ui/itemdata.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

using bench::Median;

// The desk's list request on a plain socket.
double ServerShareMs(quint16 port, QByteArray *raw = nullptr)
{
    return deskbench::ServerShareMs(port, shared::commands::Undelivered.CallNo,
                                    shared::commands::Undelivered.Name,
                                    shared::FormatNumber(app::Global().DepartmentKey), raw);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int orders = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

    QTemporaryDir dir;
    deskbench::Server server;
    QElapsedTimer seed;
    seed.start();
    if (!server.Start(dir.filePath(u"bench.db"_s), orders)) {
        std::fputs("bench_desk_reload: krvserver did not start\n", stderr);
        return 1;
    }
    std::printf("seeded %d extra orders in %.1f s\n", orders, seed.elapsed() / 1000.0);
    if (!deskbench::LoginDemo(dir.path() + u'/', server.HostPort())) {
        std::fputs("bench_desk_reload: login refused\n", stderr);
        return 1;
    }

    QListWidget list;
    list.setUniformItemSizes(true);
    list.resize(720, 446);
    list.show();
    desk::LoadUndelivered(&list);
    const int rows = list.count();
    list.setCurrentRow(rows / 2);
    const double kept = desk::SelectedOrder(&list);

    // Changes the list's version and nothing the list shows.
    std::unique_ptr<server::Storage> writer = server::OpenStorage(dir.filePath(u"bench.db"_s));
    const qint64 department =
        writer->FindDepartment(server::DemoCompanyId, server::DemoDepartmentNo)->Key;
    const auto change = [&] {
        if (writer->SetExtraDiscount(department, qint64(kept), 0) == server::Outcome::Done)
            return true;
        std::fputs("bench_desk_reload: the list could not be changed\n", stderr);
        return false;
    };

    // The desk's own share: the same reply served at once from this
    // process, timed in the same rounds as the others, so a busy moment of
    // this shared machine weighs on both sides of the ratio alike.
    QByteArray canned;
    ServerShareMs(server.Port(), &canned);
    testsupport::ScriptedServer local;
    testsupport::ScriptedReply reply;
    reply.Pieces = {canned};
    local.SetDefault(reply);
    const QString realServer = app::Global().ServerHost;

    QList<double> serverMs, exchangeMs, reloadMs, changedServerMs, changedReloadMs, deskMs;
    bool selectionKept = true;
    for (int r = 0; r < rounds; ++r) {
        app::Global().ServerHost = realServer;
        if (!change())
            return 1;
        changedServerMs << ServerShareMs(server.Port());
        if (!change())
            return 1;
        QElapsedTimer changed;
        changed.start();
        desk::LoadUndelivered(&list);
        changedReloadMs << changed.nsecsElapsed() / 1e6;

        serverMs << ServerShareMs(server.Port());

        QElapsedTimer t;
        t.start();
        comm::BuildRequest(shared::commands::Undelivered.CallNo, shared::commands::Undelivered.Name,
                           shared::FormatNumber(app::Global().DepartmentKey));
        exchangeMs << t.nsecsElapsed() / 1e6;

        t.restart();
        desk::LoadUndelivered(&list);
        reloadMs << t.nsecsElapsed() / 1e6;
        selectionKept =
            selectionKept && desk::SelectedOrder(&list) == kept && list.currentRow() == rows / 2;

        app::Global().ServerHost = local.HostPort();
        t.restart();
        desk::LoadUndelivered(&list);
        deskMs << t.nsecsElapsed() / 1e6;
        selectionKept = selectionKept && desk::SelectedOrder(&list) == kept;
    }

    const double desk = Median(deskMs);
    std::printf("rows %d, median of %d reloads:\n", rows, rounds);
    std::printf("  first reload after a change:\n");
    std::printf("    server share (request to last byte): %8.1f ms\n", Median(changedServerMs));
    std::printf("    whole reload (rows and selection):   %8.1f ms, %.2f x the desk's share\n",
                Median(changedReloadMs), Median(changedReloadMs) / desk);
    std::printf("  a list laid out already:\n");
    std::printf("    server share (request to last byte): %8.1f ms\n", Median(serverMs));
    std::printf("    exchange with decoding:              %8.1f ms\n", Median(exchangeMs));
    std::printf("    whole reload (rows and selection):   %8.1f ms, %.2f x the desk's share\n",
                Median(reloadMs), Median(reloadMs) / desk);
    std::printf("  the desk's share (reply served at once): %7.1f ms\n", desk);
    std::printf("  selection kept: %s\n", selectionKept ? "yes" : "NO");
    return selectionKept ? 0 : 1;
}
