#include "server/log.h"

Q_LOGGING_CATEGORY(lcServer, "krv.server", QtInfoMsg)

namespace server {

void SetUpLogging(Verbosity verbosity, bool withTime)
{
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
