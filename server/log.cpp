#include "server/log.h"

Q_LOGGING_CATEGORY(lcServer, "krv.server", QtInfoMsg)

namespace server {

namespace {

QtMessageHandler qtHandler = nullptr;

void Filter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Qt's PostgreSQL driver frees each prepared statement of a connection
    // the database dropped with a DEALLOCATE that cannot work, and warns for
    // every one: dozens of lines per worker at each restart, about an
    // outage the server reports itself.
    if (type == QtWarningMsg && message.startsWith(QLatin1StringView("Unable to free statement")))
        return;
    qtHandler(type, context, message);
}

} // namespace

void SetUpLogging(Verbosity verbosity, bool withTime)
{
    if (!qtHandler)
        qtHandler = qInstallMessageHandler(&Filter);
    switch (verbosity) {
    case Verbosity::Quiet:
        QLoggingCategory::setFilterRules(QStringLiteral("krv.server.info=false\n"
                                                        "krv.server.debug=false"));
        break;
    case Verbosity::Normal:
        QLoggingCategory::setFilterRules(QStringLiteral("krv.server.info=true\n"
                                                        "krv.server.debug=false"));
        break;
    case Verbosity::Verbose:
        QLoggingCategory::setFilterRules(QStringLiteral("krv.server.debug=true"));
        break;
    }
    qSetMessagePattern(QString::fromLatin1(withTime ? "%{time yyyy-MM-dd hh:mm:ss.zzz} " : "") +
                       QStringLiteral("krvserver: %{if-debug}debug: %{endif}"
                                      "%{if-warning}warning: %{endif}%{if-critical}error: %{endif}"
                                      "%{message}"));
}

} // namespace server
