#include "server/service.h"

#include "server/handler.h"
#include "server/http.h"
#include "server/storage.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace server {

class OrderService::Listener : public QTcpServer
{
public:
    explicit Listener(OrderService *service) : service_(service) {}

protected:
    void incomingConnection(qintptr descriptor) override { service_->Accept(descriptor); }

private:
    OrderService *service_;
};

// Lives in its own thread; every connection it owns is read and written
// without blocking, so only the database work of a complete request takes
// the thread's time.
class OrderService::Worker : public QObject
{
public:
    Worker(OrderService *service, int idleMs) : service_(service), idleMs_(idleMs) {}

    // Runs in the worker thread.
    QString Open(const QString &url)
    {
        try {
            storage_ = OpenStorage(url);
            handler_ = std::make_unique<Handler>(*storage_);
        } catch (const StorageError &e) {
            return QString::fromLocal8Bit(e.what());
        }
        return {};
    }
    void Close()
    {
        const QList<QTcpSocket *> sockets = findChildren<QTcpSocket *>();
        for (QTcpSocket *s : sockets)
            delete s;
        handler_.reset();
        storage_.reset();
    }

    void Serve(qintptr descriptor)
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            ::close(int(descriptor));
            delete socket;
            Closed();
            return;
        }
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        deadline->start(idleMs_);
        QObject::connect(socket, &QObject::destroyed, this, [this] { Closed(); });
        QObject::connect(deadline, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            if (*answered) {
                socket->readAll();
                return;
            }
            buffer->append(socket->readAll());
            const HttpRequest req = ParseHttpRequest(*buffer);
            if (req.Status == ParseStatus::Incomplete)
                return;
            *answered = true;
            const QByteArray reply = req.Status == ParseStatus::Complete
                                         ? HttpReply(handler_->Handle(req.Envelope))
                                         : ErrorPageFor(req.Status);
            *buffer = QByteArray();
            socket->write(reply);
            socket->disconnectFromHost();
        });
    }

private:
    void Closed()
    {
        QMetaObject::invokeMethod(
            service_, [s = service_] { s->ConnectionClosed(); }, Qt::QueuedConnection);
    }

    OrderService *service_;
    int idleMs_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Handler> handler_;
};

struct OrderService::WorkerThread
{
    QThread Thread;
    Worker *Object = nullptr;
};

OrderService::OrderService(ServiceOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options))
{}

OrderService::~OrderService()
{
    if (listener_)
        listener_->close();
    for (auto &w : workers_) {
        if (w->Object) {
            QMetaObject::invokeMethod(
                w->Object, [o = w->Object] { o->Close(); }, Qt::BlockingQueuedConnection);
        }
        w->Thread.quit();
        w->Thread.wait();
        delete w->Object;
    }
}

bool OrderService::Listen(const QHostAddress &address, quint16 port, QString *error)
{
    const int count = qMax(1, options_.Workers);
    for (int i = 0; i < count; ++i) {
        auto w = std::make_unique<WorkerThread>();
        w->Object = new Worker(this, options_.IdleTimeoutMs);
        w->Object->moveToThread(&w->Thread);
        w->Thread.start();
        QString failure;
        QMetaObject::invokeMethod(
            w->Object, [o = w->Object, url = options_.DbUrl, &failure] { failure = o->Open(url); },
            Qt::BlockingQueuedConnection);
        workers_.push_back(std::move(w));
        if (!failure.isEmpty()) {
            *error = failure;
            return false;
        }
    }
    listener_ = std::make_unique<Listener>(this);
    listener_->setMaxPendingConnections(qMax(30, options_.MaxConnections));
    if (!listener_->listen(address, port)) {
        *error = listener_->errorString();
        return false;
    }
    return true;
}

quint16 OrderService::Port() const
{
    return listener_ ? listener_->serverPort() : 0;
}

void OrderService::Accept(qintptr descriptor)
{
    ++open_;
    if (open_ >= options_.MaxConnections)
        listener_->pauseAccepting();
    Worker *w = workers_[next_]->Object;
    next_ = (next_ + 1) % workers_.size();
    QMetaObject::invokeMethod(
        w, [w, descriptor] { w->Serve(descriptor); }, Qt::QueuedConnection);
}

void OrderService::ConnectionClosed()
{
    --open_;
    if (listener_ && open_ < options_.MaxConnections)
        listener_->resumeAccepting();
}

} // namespace server
