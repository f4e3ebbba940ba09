#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace testsupport {

// A receipt printer on loopback that speaks the little ESC/POS the desk
// uses: it takes jobs, answers DLE EOT n from its scripted status, and can
// refuse connections, stall or close in the middle of a job. DLE EOT
// queries are answered and kept out of the recorded job, as a printer
// handles them apart from what it prints.
class FakeEscPosPrinter
{
public:
    enum Mode
    {
        Prints,
        Silent,      // takes jobs, never answers a status query
        Stalls,      // answers the first query, then reads nothing more
        ClosesOnJob, // drops the connection at the first byte of a job
        Refuses,     // nothing listens on the port
    };
    // Answers to DLE EOT 1, 2 and 4: online, nothing wrong.
    quint8 PrinterByte = 0x12;
    quint8 OfflineByte = 0x12;
    quint8 PaperByte = 0x12;
    Mode Behaviour = Prints;
    // Paper end from the first byte of a job on.
    bool RunsOutDuringJob = false;
    // One entry per connection: the bytes it printed.
    QList<QByteArray> Jobs;

    FakeEscPosPrinter()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        m_port = m_server.serverPort();
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                Serve(socket);
        });
    }

    quint16 Port() const { return m_port; }
    QByteArray Target() const { return "tcp://127.0.0.1:" + QByteArray::number(m_port); }
    void SetPaperEnd()
    {
        OfflineByte = 0x12 | 0x20 | 0x08;
        PaperByte = 0x12 | 0x60;
    }
    void SetCoverOpen() { OfflineByte = 0x12 | 0x04 | 0x08; }
    void SetAllWell() { PrinterByte = OfflineByte = PaperByte = 0x12; }
    // Stops listening so connections are refused, or listens again on the
    // same port.
    void SetRefusing(bool refusing)
    {
        if (refusing)
            m_server.close();
        else if (!m_server.isListening())
            m_server.listen(QHostAddress::LocalHost, m_port);
    }
    void SetBehaviour(Mode mode)
    {
        Behaviour = mode;
        SetRefusing(mode == Refuses);
    }
    QByteArray AllPrinted() const { return Jobs.join(); }

private:
    void Serve(QTcpSocket *socket)
    {
        socket->setParent(&m_server);
        const qsizetype job = Jobs.size();
        Jobs << QByteArray();
        auto pending = std::make_shared<QByteArray>();
        auto queries = std::make_shared<int>(0);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [=, this] {
            if (Behaviour == Stalls && *queries > 0)
                return; // leaves the bytes unread: the printer hangs
            *pending += socket->readAll();
            QByteArray &printed = Jobs[job];
            while (!pending->isEmpty()) {
                if (pending->startsWith("\x10\x04")) {
                    if (pending->size() < 3)
                        return;
                    const char n = pending->at(2);
                    pending->remove(0, 3);
                    ++*queries;
                    if (Behaviour == Silent)
                        continue;
                    const quint8 answer = n == 1 ? PrinterByte : n == 2 ? OfflineByte : PaperByte;
                    socket->write(QByteArray(1, char(answer)));
                    if (Behaviour == Stalls)
                        return;
                    continue;
                }
                if (Behaviour == ClosesOnJob) {
                    socket->abort();
                    return;
                }
                qsizetype end = pending->indexOf("\x10\x04");
                if (end < 0)
                    end = pending->endsWith('\x10') ? pending->size() - 1 : pending->size();
                if (end == 0)
                    return;
                printed += pending->left(end);
                if (RunsOutDuringJob)
                    SetPaperEnd();
                pending->remove(0, end);
            }
        });
    }

    QTcpServer m_server;
    quint16 m_port = 0;
};

} // namespace testsupport
