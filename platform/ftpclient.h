#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The FTP client the update's batch file calls ("ftp -s:SCRIPT HOST"), over
// libcurl: the script's first line is the user name, the second the password,
// then one command a line: bin/binary, ascii, cd DIR, get/recv REMOTE [LOCAL],
// bye/quit. Files arrive whole and checked, or not at all: a fetched file is
// what the batch file runs next, so one that fails is deleted.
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

// How long and how much a script may fetch; each limit ends the transfer as
// failed. The update's notice promises the counter its desk back within
// three minutes, so the whole script gets less than that.
struct FtpLimits
{
    qint64 MaxBytes = 64 * 1024 * 1024; // per file
    int MaxSeconds = 150;               // for the whole script
    int StallSeconds = 30;              // this long below StallBytesPerSecond
    int StallBytesPerSecond = 1024;
};

struct FtpOptions
{
    FtpLimits Limits;
    // Whether a fetched file may be kept; false with the reason. Empty: the
    // file must be a package signed with a key the desk whose script this
    // is trusts (TrustedUpdateKeys of the script's folder).
    std::function<bool(const QByteArray &bytes, QString *why)> Accept;
};

// Runs the script against host with dir as the local folder. Each line of
// the conversation goes to print. 0 when every transfer succeeded, 1 when
// one failed or the script could not be read.
int RunFtpScript(const QString &scriptFile, const QString &host, const QString &dir,
                 const std::function<void(const QString &)> &print, const FtpOptions &options = {});

} // namespace platform
