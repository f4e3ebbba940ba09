#pragma once

#include "platform/updatebatch.h"

#include <QSemaphore>
#include <QWidget>

#include <functional>

class QPlainTextEdit;
class QThread;

// The update's batch file shown where there is a display but no terminal
// program: its lines and those of the programs it runs appear here, and its
// pause waits for Enter in this window. The batch file runs on a thread of
// its own, so the window stays alive while a transfer or a program blocks.
namespace platform {

class BatchWindow : public QWidget
{
    Q_OBJECT
public:
    explicit BatchWindow(QWidget *parent = nullptr);
    ~BatchWindow() override;

    // Print, Clear, Pause and Run through this window; safe to call from the
    // batch file's thread.
    BatchHost Host();
    // Runs job (the batch file, given Host()) on its own thread; Finished
    // carries its result.
    void Run(std::function<int()> job);

    QString Text() const;
    bool WaitingForEnter() const { return m_waiting; }

signals:
    void Finished(int level);
    // The batch file stopped at a pause.
    void Paused();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void Append(const QString &line);
    void SetWaiting();
    void Release();

    QPlainTextEdit *m_text = nullptr;
    QThread *m_worker = nullptr;
    QSemaphore m_enter;
    bool m_waiting = false;
};

// krvbat --window CLAIM BATCHFILE: takes the claim and runs the batch file
// in a BatchWindow; needs a QApplication. The batch file's error level.
int RunBatchInOwnWindow(const QString &claimFile, const QString &batchFile, const QString &dir);

} // namespace platform
