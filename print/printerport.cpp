/*
 * Sends print jobs straight to a network receipt printer or a print queue and reports whether each
 * one reached the printer. ParsePrinterTarget turns the LPT1 text into a target, and SendDirect
 * dispatches on it. The network path queries status before the job, then writes the job and a
 * second query, waiting in local event loops bounded by the shared deadlines in g_deadlines. Each
 * failure becomes a JobResult with Norwegian text for the counter and English detail for the log.
 * PrinterAlarm keeps the latest problem as one object per process and signals only when it
 * changes.
 */
#include "print/printerport.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <functional>

using namespace Qt::StringLiterals;

namespace print {
namespace {

// Shared by every send and read at each wait rather than copied per job; SetPrinterDeadlines
// replaces all four values at once.
PrinterDeadlines g_deadlines;

// A status byte has bit 1 and bit 4 set and bits 0 and 7 clear.
bool IsStatusByte(char b)
{
    // Example: 0x16 masked with 0x93 gives 0x12, so it is a status byte; 0x92 keeps bit 7, so it
    // is not, and an answer holding it is read as unknown.
    return (quint8(b) & 0x93) == 0x12;
}

// Runs a local event loop until done() holds, the socket fails or ms pass.
// True when done() holds.
bool Await(QTcpSocket &socket, int ms, const std::function<bool()> &done)
{
    // A condition that already holds returns at once; otherwise, if no later signal comes, the
    // wait would run the full ms.
    if (done())
        return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // Each socket signal that could change the condition checks done again. A socket that became
    // unconnected also ends the wait, so a closed peer does not hold the loop until the deadline.
    const auto check = [&] {
        if (done() || socket.state() == QAbstractSocket::UnconnectedState)
            loop.quit();
    };
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::connected, &loop, check);
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, check);
    QObject::connect(&socket, &QTcpSocket::bytesWritten, &loop, check);
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, check);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    deadline.start(ms);
    loop.exec();
    // The result is done() checked again after the loop, so a timeout still reports true if the
    // condition holds by then. done may read from the socket, so this last call can also take in
    // data.
    return done();
}

JobResult Failed(const QString &problem, const QString &detail)
{
    return {false, problem, detail};
}

// Only paper end and an open cover have counter text, with paper end first. An offline-only status
// gives empty text, matching Stops, which ignores Offline.
QString StatusProblem(const PrinterStatus &status)
{
    if (status.PaperEnd)
        return u"Skriveren er tom for papir."_s;
    if (status.CoverOpen)
        return u"Lokket på skriveren er åpent."_s;
    return {};
}

// Log wording: the set flags joined by commas, for example "cover open, paper end", or "online"
// when none is set.
QString StatusText(const PrinterStatus &status)
{
    if (!status.Known)
        return u"unknown"_s;
    QStringList parts;
    if (status.Offline)
        parts << u"offline"_s;
    if (status.CoverOpen)
        parts << u"cover open"_s;
    if (status.PaperEnd)
        parts << u"paper end"_s;
    return parts.isEmpty() ? u"online"_s : parts.join(u", ");
}

} // namespace

// Text that starts with neither prefix (compared without case) stays a Port target with no error.
PrinterTarget ParsePrinterTarget(const QString &lpt1)
{
    PrinterTarget target;
    if (lpt1.startsWith(u"tcp://", Qt::CaseInsensitive)) {
        target.Type = PrinterTarget::Network;
        const QUrl url(lpt1, QUrl::StrictMode);
        const int port = url.port(9100);
        target.Host = url.host();
        // An invalid URL, no host, or a path other than empty or "/" sets Error. Type stays
        // Network, so the target is refused rather than used as a file name.
        if (!url.isValid() || target.Host.isEmpty() || port <= 0 || port > 65535 ||
            !(url.path().isEmpty() || url.path() == u"/"))
            target.Error = u"Printer target is not tcp://HOST[:PORT]: "_s + lpt1;
        target.TcpPort = quint16(port);
    } else if (lpt1.startsWith(u"cups:", Qt::CaseInsensitive)) {
        target.Type = PrinterTarget::Queue;
        // mid(5) cuts the prefix by length whatever its case, so "CUPS:office" gives the queue
        // "office".
        target.QueueName = lpt1.mid(5);
        // The name goes to lp as one argument; anything else is refused
        // rather than handed on as an option.
        const bool plain = !target.QueueName.isEmpty() && !target.QueueName.startsWith(u'-') &&
                           std::all_of(target.QueueName.begin(), target.QueueName.end(),
                                       [](QChar c) { return c.isPrint() && !c.isSpace(); });
        if (!plain)
            target.Error = u"Printer target is not cups:QUEUE: "_s + lpt1;
    }
    return target;
}

QByteArray PrinterStatusQuery()
{
    // DLE EOT n: printer (1), offline cause (2) and roll paper sensor (4).
    return QByteArrayLiteral("\x10\x04\x01\x10\x04\x02\x10\x04\x04");
}

PrinterStatus ParsePrinterStatus(const QByteArray &answers)
{
    PrinterStatus status;
    // No answers leave Known and every flag false, so Stops is false and the job goes ahead to a
    // silent printer.
    if (answers.isEmpty())
        return status;
    if (!std::all_of(answers.begin(), answers.end(), IsStatusByte))
        return status;
    status.Known = true;
    // An answer that is missing counts as clear, so a printer that answered only the first query
    // can still report Offline.
    const auto bit = [&answers](int index, int mask) {
        return index < answers.size() && (quint8(answers[index]) & mask) != 0;
    };
    status.Offline = bit(0, 0x08);
    status.CoverOpen = bit(1, 0x04);
    // Example: a third byte of 0x72 masks with 0x60 to 0x60 and counts as paper end; 0x32 gives
    // 0x20 and does not.
    status.PaperEnd = bit(1, 0x20) || (answers.size() > 2 && (quint8(answers[2]) & 0x60) == 0x60);
    return status;
}

void SetPrinterDeadlines(const PrinterDeadlines &deadlines)
{
    g_deadlines = deadlines;
}

PrinterDeadlines CurrentPrinterDeadlines()
{
    return g_deadlines;
}

// One socket goes through three stages: connect within ConnectMs, ask for status and wait up to
// StatusMs, then write the job against a single WriteMs deadline. A stop condition, a stall or a
// lost connection aborts with a JobResult; success closes gracefully.
JobResult SendToNetworkPrinter(const QString &host, quint16 port, const QByteArray &job)
{
    const QString where = host + u':' + QString::number(port);
    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!Await(socket, g_deadlines.ConnectMs,
               [&] { return socket.state() == QAbstractSocket::ConnectedState; })) {
        // Refused is read before abort, which resets the socket. It picks the counter text, while
        // the log reason depends on whether the socket gave up or the deadline ran out.
        const bool refused = socket.error() == QAbstractSocket::ConnectionRefusedError;
        const QString reason = socket.state() == QAbstractSocket::UnconnectedState
                                   ? socket.errorString()
                                   : u"no connection within the deadline"_s;
        socket.abort();
        return Failed(refused ? u"Skriveren avviser tilkoblingen ("_s + where + u")."
                              : u"Får ikke kontakt med skriveren ("_s + where + u").",
                      u"Printer "_s + where + u": " + reason);
    }

    // The status answers come back in real time, before any earlier job has
    // been printed; a printer without them simply stays silent.
    QByteArray answers;
    // Answers build up across calls of done, because readAll empties the socket each time; each
    // query yields one byte.
    const auto readAnswers = [&](qsizetype want) {
        return Await(socket, g_deadlines.StatusMs, [&] {
            answers += socket.readAll();
            return answers.size() >= want;
        });
    };
    socket.write(PrinterStatusQuery());
    // The result is not checked: fewer answers, or none, are allowed. answered records how many
    // came, so the check after the job expects the same count.
    readAnswers(3);
    const qsizetype answered = answers.size();
    const PrinterStatus before = ParsePrinterStatus(answers);
    // An unknown status never stops the job, so only a printer that reported a cover open or paper
    // end is refused before any job byte is sent.
    if (before.Stops()) {
        socket.abort();
        return Failed(StatusProblem(before),
                      u"Printer "_s + where + u" before the job: " + StatusText(before));
    }

    // One deadline for the job and the answer after it.
    const QDeadlineTimer jobDeadline(g_deadlines.WriteMs);
    // Clamped to zero once the deadline has passed, so later waits check done once and return
    // almost at once instead of getting a negative time.
    const auto remaining = [&jobDeadline] {
        return int(std::max<qint64>(0, jobDeadline.remainingTime()));
    };
    socket.write(job);
    // A printer that answered before also answers after the job, once it has
    // taken the job's bytes: its silence then means it stalled with the job.
    if (answered > 0)
        socket.write(PrinterStatusQuery());
    // Answers to the first query must not count toward the bytes expected after the job.
    answers.clear();
    // Written means Qt's buffer has drained into the connection, not that the printer took the
    // job; the status answer afterwards shows that.
    const bool written = Await(socket, remaining(), [&] { return socket.bytesToWrite() == 0; });
    if (!written || socket.state() != QAbstractSocket::ConnectedState) {
        const QString reason =
            written ? socket.errorString() : u"job not taken within the deadline"_s;
        // If the buffer drained but the connection is gone, or the socket is unconnected, the
        // printer closed the connection. Otherwise it stayed connected but did not take the bytes
        // in time.
        const bool closed = written || socket.state() == QAbstractSocket::UnconnectedState;
        socket.abort();
        return Failed(closed ? u"Skriveren brøt forbindelsen under utskriften ("_s + where + u")."
                             : u"Skriveren tar ikke imot utskriften ("_s + where + u").",
                      u"Printer "_s + where + u": " + reason);
    }
    if (answered > 0) {
        // Waits for as many answers as came before the job, within what is left of WriteMs;
        // silence here counts as a stalled job.
        if (!Await(socket, remaining(), [&] {
                answers += socket.readAll();
                return answers.size() >= answered;
            })) {
            socket.abort();
            return Failed(u"Skriveren tar ikke imot utskriften ("_s + where + u").",
                          u"Printer "_s + where + u": no status after the job within the deadline");
        }
        const PrinterStatus after = ParsePrinterStatus(answers);
        if (after.Stops()) {
            socket.abort();
            return Failed(StatusProblem(after),
                          u"Printer "_s + where + u" after the job: " + StatusText(after));
        }
    }
    // Closing with unread answers would reset the connection, and a printer
    // may drop what it had not yet taken of the job.
    socket.readAll();
    // The close may finish at once; otherwise up to StatusMs is allowed before abort drops the
    // rest. The close does not change the successful result.
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        Await(socket, g_deadlines.StatusMs,
              [&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    socket.abort();
    return {true, {}, {}};
}

JobResult SendToPrintQueue(const QString &queue, const QString &fileName)
{
    QProcess lp;
    lp.setProgram(u"lp"_s);
    // "--" keeps a file name that begins with "-" from being read as an option. Merged channels
    // put lp's error text into readAll for the log.
    lp.setArguments({u"-d"_s, queue, u"-o"_s, u"raw"_s, u"--"_s, fileName});
    lp.setProcessChannelMode(QProcess::MergedChannels);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&lp, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&lp, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    lp.start();
    deadline.start(g_deadlines.QueueMs);
    // The loop runs only while lp is starting or running; it ends when lp finishes, on an error,
    // or at QueueMs.
    if (lp.state() != QProcess::NotRunning)
        loop.exec();
    const QString problem = u"Utskriftskøen "_s + queue + u" tok ikke imot utskriften.";
    // If lp is still running here, the deadline fired: lp is killed and given a second to end.
    if (lp.state() != QProcess::NotRunning) {
        lp.kill();
        lp.waitForFinished(1000);
        return Failed(problem, u"lp for queue "_s + queue + u" did not end within the deadline");
    }
    if (lp.error() == QProcess::FailedToStart)
        return Failed(problem, u"lp could not be started: "_s + lp.errorString());
    // A crash or any nonzero exit counts as not taken, with lp's trimmed output as the detail.
    if (lp.exitStatus() != QProcess::NormalExit || lp.exitCode() != 0)
        return Failed(problem, u"lp for queue "_s + queue + u" failed: " +
                                   QString::fromLocal8Bit(lp.readAll()).trimmed());
    return {true, {}, {}};
}

JobResult SendDirect(const PrinterTarget &target, const QString &fileName)
{
    // An unusable target is refused here with its own message and is never written as a file. A
    // queue gets the file name; a network printer gets the whole file read into memory.
    if (!target.Error.isEmpty())
        return Failed(u"Skriveren i KRVMini.INI (LPT1=) er ikke gyldig."_s, target.Error);
    if (target.Type == PrinterTarget::Queue)
        return SendToPrintQueue(target.QueueName, fileName);
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return Failed(u"Utskriften kunne ikke leses."_s,
                      u"Cannot read "_s + fileName + u": " + file.errorString());
    return SendToNetworkPrinter(target.Host, target.TcpPort, file.readAll());
}

PrinterAlarm &PrinterAlarm::Instance()
{
    // One alarm per process, created on first use.
    static PrinterAlarm alarm;
    return alarm;
}

void PrinterAlarm::Raise(const QString &text)
{
    // Equal text returns early, so Changed fires only on a real change and raising the same
    // problem twice notifies nobody.
    if (text == m_text)
        return;
    m_text = text;
    emit Changed(m_text);
}

void PrinterAlarm::Clear()
{
    // An empty text is what Active reads as no alarm; clearing an alarm that is already clear
    // emits nothing.
    Raise(QString());
}

} // namespace print
