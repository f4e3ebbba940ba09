#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

// Debian's pyftpdlib on a loopback port, serving one folder to the user and
// password the update's FTP script logs in with; with a rate, downloads
// trickle at that many bytes a second.
namespace platformtest {

class FtpTestServer
{
public:
    explicit FtpTestServer(const QString &root, int rate = 0)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(KRV_FTP_SERVER_SCRIPT), root, QStringLiteral("120"),
                         QString::number(rate)});
        if (m_process.waitForStarted(10000) && m_process.waitForReadyRead(20000))
            m_port = m_process.readLine().trimmed().toInt();
    }
    ~FtpTestServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    FtpTestServer(const FtpTestServer &) = delete;
    FtpTestServer &operator=(const FtpTestServer &) = delete;

    int Port() const { return m_port; }
    QString Host() const { return QStringLiteral("127.0.0.1:") + QString::number(m_port); }

private:
    QProcess m_process;
    int m_port = 0;
};

} // namespace platformtest
