#pragma once

#include <QByteArray>
#include <QDialog>
#include <QTimer>

class QLabel;
class QTcpSocket;

namespace comm {

// The exchange window: runs one exchange from its first activation and
// closes itself when it has ended. It stays out of view unless the exchange
// takes more than 2 seconds; after 15 seconds without a whole reply the
// program gives up and ends.
class frmSock : public QDialog
{
    Q_OBJECT
public:
    static constexpr int ShowAfterMs = 2000;
    static constexpr int GiveUpAfterMs = 15000;
    // An attempt not decided within this time counts as failed.
    static constexpr int ConnectTimeoutMs = 3000;
    // Far beyond any real reply (10,000 orders are under 1 MB).
    static constexpr qsizetype MaxReplyBytes = 16 * 1024 * 1024;

    explicit frmSock(QWidget *parent = nullptr);

    // Connects (with the failure window between attempts, without limit) and
    // sends the request for the envelope.
    void InitCom(const QString &strParamStr);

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
    bool Connect();
    void Socket1_DataArrival();
    void Complete(bool decode, bool errorPage);
    void ShowWait();
    void GiveUp();

    QLabel *Label1 = nullptr;
    QTcpSocket *Socket1 = nullptr;
    QTimer m_showTimer;
    QTimer m_giveUpTimer;
    QByteArray m_buffer;
    bool m_activated = false;
    bool m_shown = false;
    bool m_ended = false;
};

} // namespace comm
