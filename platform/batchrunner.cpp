#include "platform/batchrunner.h"

#include "platform/batchwords.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace platform {
namespace {

struct Job
{
    QList<BatchCopy> Copies;
    QStringList Errors; // found while planning, reported in order
    BatchReport Report;
    QObject *Relay = nullptr; // lives on the starting thread
};

// One runner thread for the life of the process, so that jobs reach the
// printer in the order they were started. Never destroyed: a write blocked
// on a printer must not hold up the end of the program.
class Runner
{
public:
    void Add(Job job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
            ++m_pending;
            if (!m_started) {
                std::thread([this] { Loop(); }).detach();
                m_started = true;
            }
        }
        m_wake.notify_one();
    }

    bool Idle()
    {
        std::lock_guard lock(m_mutex);
        return m_pending == 0;
    }

private:
    void Loop()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            QStringList errors = job.Errors + RunCopies(job.Copies);
            QObject *relay = job.Relay;
            // A job counts as done only once its errors are reported, so a
            // caller that waits for idle also sees the event log written.
            QMetaObject::invokeMethod(
                relay,
                [this, relay, report = std::move(job.Report), errors = std::move(errors)] {
                    if (report) {
                        for (const QString &e : errors)
                            report(e);
                    }
                    delete relay;
                    std::lock_guard lock(m_mutex);
                    --m_pending;
                },
                Qt::QueuedConnection);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    int m_pending = 0;
    bool m_started = false;
};

Runner &TheRunner()
{
    static Runner *runner = new Runner;
    return *runner;
}

} // namespace

QString DevicePath(QStringView name, const DeviceMap &devices)
{
    QString key = name.trimmed().toString().toUpper();
    if (key.endsWith(u':'))
        key.chop(1);
    if (const auto it = devices.constFind(key); it != devices.constEnd() && !it->isEmpty())
        return *it;
    if (key == u"PRN")
        return DevicePath(u"LPT1", devices);
    if (key == u"NUL")
        return u"/dev/null"_s;
    if (key.size() == 4 && key.startsWith(u"LPT") && key[3] >= u'1' && key[3] <= u'9')
        return u"/dev/lp"_s + QChar(key[3].unicode() - 1);
    return {};
}

BatchPlan PlanBatchText(QStringView text, const QStringList &args, const DeviceMap &devices)
{
    BatchPlan plan;
    for (QStringView line : text.split(u'\n')) {
        line = line.trimmed();
        if (line.startsWith(u'@'))
            line = line.mid(1).trimmed();
        if (line.isEmpty() || line.startsWith(u"::"))
            continue;
        // %1..%9 become the arguments as whole words, so a path with blanks
        // stays one word.
        const QList<BatchWord> words = BatchWords(line, {false, &args});
        const QString command = words.isEmpty() ? QString() : words.first().Text.toLower();
        if (command == u"rem" || command == u"echo")
            continue;
        QStringList operands;
        for (qsizetype i = 1; i < words.size(); ++i) {
            if (!words[i].Switch) // /b, /y and the like change nothing here
                operands << words[i].Text;
        }
        if (command != u"copy" || operands.size() != 2) {
            plan.Errors << u"Batch line not understood: "_s + line;
            continue;
        }
        if (!DevicePath(operands[0], devices).isEmpty()) {
            plan.Errors << u"Batch copy from a device not supported: "_s + operands[0];
            continue;
        }
        QFile source(operands[0]);
        if (!source.open(QIODevice::ReadOnly)) {
            plan.Errors << u"Batch copy cannot read "_s + operands[0] + u": " +
                               source.errorString();
            continue;
        }
        BatchCopy copy;
        copy.Name = operands[1];
        copy.Data = source.readAll();
        copy.Destination = DevicePath(operands[1], devices);
        copy.ToDevice = !copy.Destination.isEmpty();
        if (!copy.ToDevice)
            copy.Destination = operands[1];
        plan.Copies << copy;
    }
    return plan;
}

BatchPlan PlanBatch(const QString &batchFile, const QStringList &args, const DeviceMap &devices)
{
    QFile file(batchFile);
    if (!file.open(QIODevice::ReadOnly)) {
        BatchPlan plan;
        plan.Errors << u"Batch file cannot be read: "_s + batchFile + u": " + file.errorString();
        return plan;
    }
    return PlanBatchText(QString::fromLatin1(file.readAll()), args, devices);
}

QStringList RunCopies(const QList<BatchCopy> &copies)
{
    QStringList errors;
    for (const BatchCopy &copy : copies) {
        QFile out(copy.Destination);
        QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
        // A device is written like a printer: what came before stays. A
        // missing device under /dev must not turn into a plain file there.
        if (copy.ToDevice)
            mode |= QIODevice::Append;
        else
            mode |= QIODevice::Truncate;
        if (copy.ToDevice && copy.Destination.startsWith(u"/dev/"))
            mode |= QIODevice::ExistingOnly;
        const QString where = copy.ToDevice && copy.Name.compare(copy.Destination) != 0
                                  ? copy.Name + u" (" + copy.Destination + u')'
                                  : copy.Destination;
        if (!out.open(mode)) {
            errors << u"Batch copy to "_s + where + u" failed: " + out.errorString();
            continue;
        }
        if (out.write(copy.Data) != copy.Data.size()) {
            errors << u"Batch copy to "_s + where + u" failed: " + out.errorString();
            continue;
        }
        out.close();
    }
    return errors;
}

void StartBatch(const QString &batchFile, const QStringList &args, const DeviceMap &devices,
                BatchReport report)
{
    BatchPlan plan = PlanBatch(batchFile, args, devices);
    Job job;
    job.Copies = std::move(plan.Copies);
    job.Errors = std::move(plan.Errors);
    job.Report = std::move(report);
    job.Relay = new QObject;
    TheRunner().Add(std::move(job));
}

bool BatchesIdle()
{
    return TheRunner().Idle();
}

} // namespace platform
