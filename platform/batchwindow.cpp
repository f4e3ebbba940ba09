/*
 * Shows a batch job's output in a read-only fixed-width text widget while the job runs on a
 * QThread of its own. Host() gives the job callbacks that post each print and clear to the
 * window's thread as queued calls, and a pause that posts SetWaiting and then blocks the job on
 * the semaphore m_enter until Enter, a close or the destructor adds a permit. Run starts the
 * thread, and the job's result comes back through a queued Finished signal. RunBatchInOwnWindow
 * ties these together: it takes the claim, shows the window, runs the batch file and spins the
 * event loop until Finished quits it.
 */
#include "platform/batchwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QThread>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace platform {

BatchWindow::BatchWindow(QWidget *parent) : QWidget(parent)
{
    setObjectName(u"BatchWindow"_s);
    setWindowTitle(u"Programoppdatering"_s);
    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(u"txtOutput"_s);
    m_text->setReadOnly(true);
    // Enter belongs to the window's pause, not to the text.
    m_text->setFocusPolicy(Qt::NoFocus);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const QFontMetrics metrics(m_text->font());
    // The minimum size is about 82 characters by 26 lines, measured in the fixed font.
    m_text->setMinimumSize(metrics.horizontalAdvance(u'M') * 82, metrics.lineSpacing() * 26);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_text);
    setFocusPolicy(Qt::StrongFocus);
}

BatchWindow::~BatchWindow()
{
    // Each 50 ms that the thread is still running, another permit is added, so a pause the job is
    // blocked in ends and the thread can finish before it is deleted.
    if (m_worker) {
        // A batch file left at a pause would hold the thread for ever.
        while (!m_worker->wait(50))
            m_enter.release();
        delete m_worker;
    }
}

BatchHost BatchWindow::Host()
{
    BatchHost host;
    // The line is captured by value and appended on the window's thread, so the job thread never
    // touches the widget.
    host.Print = [this](const QString &line) {
        QMetaObject::invokeMethod(
            this, [this, line] { Append(line); }, Qt::QueuedConnection);
    };
    host.Clear = [this] {
        QMetaObject::invokeMethod(
            this, [this] { m_text->clear(); }, Qt::QueuedConnection);
    };
    // SetWaiting is posted before the job blocks, so the window takes focus and emits Paused while
    // acquire holds the job thread.
    host.Pause = [this] {
        QMetaObject::invokeMethod(this, &BatchWindow::SetWaiting, Qt::QueuedConnection);
        m_enter.acquire();
    };
    // Captures the Print callback by value, so the output of a started program reaches the window
    // through the same queued path.
    host.Run = [print = host.Print](const QString &program, const QStringList &args,
                                    const QString &dir) {
        return RunShowingOutput(program, args, dir, print);
    };
    return host;
}

void BatchWindow::Run(std::function<int()> job)
{
    // A window runs one job only, because m_worker is never reset.
    Q_ASSERT(!m_worker);
    m_worker = QThread::create([this, job = std::move(job)] {
        const int level = job();
        // The level is captured by value and Finished is emitted on the window's thread.
        QMetaObject::invokeMethod(
            this, [this, level] { emit Finished(level); }, Qt::QueuedConnection);
    });
    m_worker->start();
}

QString BatchWindow::Text() const
{
    return m_text->toPlainText();
}

void BatchWindow::Append(const QString &line)
{
    m_text->appendPlainText(line);
}

void BatchWindow::SetWaiting()
{
    m_waiting = true;
    activateWindow();
    // The text widget takes no focus, so focusing the window lets Enter reach keyPressEvent.
    setFocus();
    emit Paused();
}

void BatchWindow::Release()
{
    // Enter with no pause waiting adds no permit, so a stray key cannot let a later pause pass
    // unanswered.
    if (!m_waiting)
        return;
    m_waiting = false;
    m_enter.release();
}

void BatchWindow::keyPressEvent(QKeyEvent *event)
{
    // Accepts both the main Return key and the keypad Enter key.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Release();
        return;
    }
    QWidget::keyPressEvent(event);
}

void BatchWindow::closeEvent(QCloseEvent *event)
{
    // The batch file still has the program to put back and start; closing
    // the window answers a pause, it does not stop the update.
    if (m_worker && !m_worker->isFinished()) {
        Release();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

int RunBatchInOwnWindow(const QString &claimFile, const QString &batchFile, const QString &dir)
{
    // When the claim is not taken, no window is shown and the level is 0.
    if (!ClaimBatch(claimFile))
        return 0;
    BatchWindow window;
    window.show();
    window.activateWindow();
    const QString programDir = QFileInfo(batchFile).absolutePath();
    BatchHost host = UpdateBatchHost(programDir, window.Host());
    window.Run([batchFile, dir, host] { return RunBatchFile(batchFile, dir, host); });
    int level = 0;
    // Connecting after Run is still in time: Finished is posted as a queued call, which runs only
    // once exec below processes events. level lives until exec returns.
    QObject::connect(&window, &BatchWindow::Finished, &window, [&level](int result) {
        level = result;
        QApplication::quit();
    });
    QApplication::exec();
    return level;
}

} // namespace platform
