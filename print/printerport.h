#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The targets LPT1= may name besides a file or device (which the print batch
// file copies to): a receipt printer on the network and a print queue. Jobs
// to those are sent here and their outcome is known, so an order that did
// not reach paper is not confirmed.
namespace print {

struct PrinterTarget
{
    enum Kind
    {
        Port,    // a file or device, written by the print batch file
        Network, // "tcp://HOST[:PORT]", raw bytes to the printer
        Queue,   // "cups:QUEUE", raw bytes through the print spooler
    };
    Kind Type = Port;
    QString Host;
    quint16 TcpPort = 9100;
    QString QueueName;
    // Empty unless the text looks like a network or queue target and is not
    // usable; such a target never falls back to a file of that name.
    QString Error;
};
PrinterTarget ParsePrinterTarget(const QString &lpt1);

// What a network printer answered to DLE EOT. A printer that does not answer
// is Known == false, which is no fault of its own.
struct PrinterStatus
{
    bool Known = false;
    bool Offline = false;
    bool CoverOpen = false;
    bool PaperEnd = false;
    bool Stops() const { return CoverOpen || PaperEnd; }
};
// Reads the answers to DLE EOT 1, 2 and 4 (in that order; fewer when the
// printer answered fewer). A byte that is no status byte makes it unknown.
PrinterStatus ParsePrinterStatus(const QByteArray &answers);
// The query the printer answers with ParsePrinterStatus's bytes.
QByteArray PrinterStatusQuery();

struct JobResult
{
    bool Printed = false;
    // For the counter, in Norwegian; empty when printed.
    QString Problem;
    // For the event log: what exactly went wrong.
    QString Detail;
};

// How long a network printer or the spooler may take. A network job holds
// the screen at most ConnectMs + StatusMs (before) + WriteMs (the job and
// the status after it) + StatusMs (the close).
struct PrinterDeadlines
{
    int ConnectMs = 3000;
    int WriteMs = 5000;
    int StatusMs = 700;
    int QueueMs = 5000;
};
void SetPrinterDeadlines(const PrinterDeadlines &deadlines);
PrinterDeadlines CurrentPrinterDeadlines();

// Sends the job to a receipt printer on the network, asking its status before
// and after. Waits in a local event loop: the screen keeps running.
JobResult SendToNetworkPrinter(const QString &host, quint16 port, const QByteArray &job);
// Hands the file raw to a print queue ("lp -d QUEUE -o raw").
JobResult SendToPrintQueue(const QString &queue, const QString &fileName);
// The print file to LPT1's target when that is a network printer or a queue.
JobResult SendDirect(const PrinterTarget &target, const QString &fileName);

// The latest trouble of the printer, for the counter to see until an order
// prints again. Raised and cleared by the order print only.
class PrinterAlarm : public QObject
{
    Q_OBJECT
public:
    static PrinterAlarm &Instance();
    QString Text() const { return m_text; }
    bool Active() const { return !m_text.isEmpty(); }
    void Raise(const QString &text);
    void Clear();

signals:
    void Changed(const QString &text);

private:
    QString m_text;
};

} // namespace print
