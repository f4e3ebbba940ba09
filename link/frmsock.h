#pragma once

#include <QDialog>

class QLabel;

namespace comm {

class Exchange;

// The exchange window: runs one exchange from its first activation and
// closes itself when it has ended. It stays out of view unless the exchange
// takes more than 2 seconds; when the exchange gives up after 15 seconds
// without a whole reply, the program ends.
class frmSock : public QDialog
{
    Q_OBJECT
public:
    explicit frmSock(Exchange &exchange, QWidget *parent = nullptr);

    // Whether "VENT !" has been brought into view.
    bool Shown() const { return m_shown; }

public slots:
    // The exchange cannot be cancelled from the keyboard.
    void reject() override {}

protected:
    void showEvent(QShowEvent *event) override;

private:
    void Form_Load();
    void Form_Activate();
    void Finished();
    void ShowWait();

    Exchange &m_exchange;
    QLabel *Label1 = nullptr;
    bool m_activated = false;
    bool m_shown = false;
};

// Makes the exchanges show themselves through frmSock and frmNoConnect.
void InstallExchangeWindows();

} // namespace comm
