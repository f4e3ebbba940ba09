#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The FTP client the update's batch file calls ("ftp -s:SCRIPT HOST"), over
// libcurl: the script's first line is the user name, the second the password,
// then one command a line: bin/binary, ascii, cd DIR, get/recv REMOTE [LOCAL],
// bye/quit. Files arrive whole or not at all.
namespace platform {

struct FtpCommand
{
    QString Verb; // lower case
    QStringList Args;
};

struct FtpScript
{
    QString User;
    QString Password;
    QList<FtpCommand> Commands;
};

FtpScript ParseFtpScript(const QStringList &lines);

// "host", "host:port" or "[v6-address]:port"; port 21 when none is given.
// Empty host when the text names none.
struct FtpHost
{
    QString Host;
    int Port = 21;
};
FtpHost ParseFtpHost(const QString &text);

// Runs the script against host with dir as the local folder. Each line of
// the conversation goes to print. 0 when every transfer succeeded, 1 when
// one failed or the script could not be read.
int RunFtpScript(const QString &scriptFile, const QString &host, const QString &dir,
                 const std::function<void(const QString &)> &print);

} // namespace platform
