#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

// Runs the desk's print batch file where there is no Windows command shell:
// it understands "copy SOURCE DEST" with %1..%9 taken from the arguments, and
// maps DOS device names such as "LPT1" to devices of this system.
namespace platform {

// Receives the runner's errors, one text each. Never shown to the user.
using BatchReport = std::function<void(const QString &message)>;

// Upper-case DOS device name ("LPT1") to the device or file it stands for.
using DeviceMap = QHash<QString, QString>;

// The device a DOS device name stands for: the map's entry first, then
// LPTn as the n-th parallel port (/dev/lp0 for LPT1) and PRN as LPT1.
// Names are compared without case and may end in ":". Empty when the name
// is no device.
QString DevicePath(QStringView name, const DeviceMap &devices = {});

// One step of a batch file, with the source bytes already read.
struct BatchCopy
{
    QString Name;          // as the batch file wrote it ("LPT1")
    QString Destination;   // a device or file path
    bool ToDevice = false; // appended to, never created under /dev
    QByteArray Data;
};

struct BatchPlan
{
    QList<BatchCopy> Copies;
    QStringList Errors;
};

// Reads the batch file and its sources now, so that a print file rewritten
// for the next job cannot change what this job sends.
BatchPlan PlanBatch(const QString &batchFile, const QStringList &args, const DeviceMap &devices);
BatchPlan PlanBatchText(QStringView text, const QStringList &args, const DeviceMap &devices);

// Writes the copies in order on the calling thread; returns the errors.
QStringList RunCopies(const QList<BatchCopy> &copies);

// Plans the batch at once and writes it on the runner's own thread, after
// every batch started before it, without waiting. Errors reach report on the
// calling thread's event loop. A printer that blocks holds up only the runner.
void StartBatch(const QString &batchFile, const QStringList &args, const DeviceMap &devices,
                BatchReport report);

// True when every started batch has been written (for tests and the demo).
bool BatchesIdle();

} // namespace platform
