#pragma once

#include <QDialog>
#include <QTimer>

class QLabel;
class QPushButton;

namespace comm {

// Shown between failed connection attempts; closes itself after 2 seconds,
// or after 4 seconds with "Avbryt" from the third failure of an exchange on.
class frmNoConnect : public QDialog
{
    Q_OBJECT
public:
    // `failures`: failed attempts in the running exchange, this one counted.
    explicit frmNoConnect(int failures = 1, QWidget *parent = nullptr);

public slots:
    // Only the timer closes the window; Esc does not shorten the pause.
    void reject() override {}

private:
    void Form_Load(int failures);
    void Timer1_Timer();
    void cmdEnd_Click();

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QPushButton *cmdEnd = nullptr;
    QTimer Timer1;
};

// Shows the window modally for the given number of failed attempts.
void ShowConnectFailure(int failures);

} // namespace comm
