#pragma once
// A monitoring system's view of krvserver serve --metrics: one page fetched
// over HTTP, and one sample read off it.
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace testsupport {

using namespace Qt::StringLiterals;

struct Page
{
    int Status = 0;
    QString Body;
};

inline Page Fetch(quint16 port, const QString &path, const QByteArray &verb = "GET")
{
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(u"http://127.0.0.1:%1%2"_s.arg(port).arg(path)));
    QNetworkReply *reply = nam.sendCustomRequest(request, verb);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Page page;
    if (reply->isFinished()) {
        page.Status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        page.Body = QString::fromUtf8(reply->readAll());
    }
    reply->deleteLater();
    return page;
}

// The value of the sample whose name and labels are exactly series; -1
// when the page has none.
inline double Sample(const QString &page, const QString &series)
{
    for (const QString &line : page.split(u'\n')) {
        if (line.startsWith(series + u' '))
            return line.mid(series.size() + 1).toDouble();
    }
    return -1;
}

} // namespace testsupport
