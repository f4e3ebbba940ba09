/*
 * Runs an FTP script with libcurl and prints a conversation like a command-line client's.
 * ParseFtpScript takes the user and password from the first two lines and, from each later line,
 * one lower-cased verb with its blank-separated arguments. ParseFtpHost splits the host text into
 * host and port. RunFtpScript walks the commands in order, keeping the transfer type and remote
 * folder as state. For each get, it fetches the whole file into memory under size, time and stall
 * limits, passes it through the accept check, and only then writes it. One curl handle and one
 * deadline serve the whole script.
 */
#include "platform/ftpclient.h"

#include "platform/signing.h"
#include "platform/updatebatch.h"
#include "shared/textfile.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

using namespace Qt::StringLiterals;

namespace platform {
namespace {

QStringList Split(const QString &line)
{
    // Only single spaces separate words, and runs of spaces give no empty words; tabs stay inside
    // a word.
    return line.split(u' ', Qt::SkipEmptyParts);
}

// A file is held in memory until it is whole and checked: the check needs
// all of it, and the size limit keeps that bounded.
struct Download
{
    QByteArray Data;
    qint64 MaxBytes = 0;
    bool TooBig = false;
};

// This is libcurl's write callback for size*count bytes. It checks the limit before appending, so
// Data never grows past MaxBytes; returning 0 makes libcurl abort with a write error.
size_t Collect(char *data, size_t size, size_t count, void *target)
{
    auto *download = static_cast<Download *>(target);
    const qint64 n = qint64(size * count);
    if (download->Data.size() + n > download->MaxBytes) {
        download->TooBig = true;
        return 0; // ends the transfer as failed
    }
    download->Data.append(data, n);
    return size * count;
}

QString MegaBytes(qint64 bytes)
{
    // Whole megabytes, rounded down: 64 MiB gives "64 MB" and 1.5 MiB gives "1 MB".
    return QString::number(bytes / (1024 * 1024)) + u" MB"_s;
}

// Owns one easy handle for the whole script. Global initialisation runs once per process, and
// copying is deleted so the handle is cleaned up once.
struct Session
{
    CURL *Curl = nullptr;
    Session()
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        Curl = curl_easy_init();
    }
    ~Session()
    {
        if (Curl)
            curl_easy_cleanup(Curl);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

} // namespace

FtpScript ParseFtpScript(const QStringList &lines)
{
    FtpScript script;
    // value() gives an empty string for a missing line, so a one-line script has an empty password
    // and no commands.
    script.User = lines.value(0).trimmed();
    script.Password = lines.value(1).trimmed();
    for (qsizetype i = 2; i < lines.size(); ++i) {
        QStringList words = Split(lines[i].trimmed());
        if (words.isEmpty())
            continue;
        FtpCommand command;
        // Only the verb is lower-cased; the arguments keep their case.
        command.Verb = words.takeFirst().toLower();
        command.Args = words;
        script.Commands << command;
    }
    return script;
}

FtpHost ParseFtpHost(const QString &text)
{
    FtpHost host;
    const QString t = text.trimmed();
    // "[::1]:2121" gives host "::1" with port 2121. With nothing after "]" the port stays 21, and
    // with no "]" the host is empty.
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        if (close < 0)
            return host;
        host.Host = t.mid(1, close - 1);
        if (t.mid(close + 1).startsWith(u':'))
            host.Port = t.mid(close + 2).toInt();
        return host;
    }
    // More than one colon is an IPv6 address without a port.
    if (t.count(u':') == 1) {
        host.Host = t.section(u':', 0, 0);
        host.Port = t.section(u':', 1).toInt();
    } else {
        host.Host = t;
    }
    if (host.Port <= 0 || host.Port > 65535)
        host.Port = 21;
    return host;
}

int RunFtpScript(const QString &scriptFile, const QString &hostText, const QString &dir,
                 const std::function<void(const QString &)> &print, const FtpOptions &options)
{
    const FtpLimits &limits = options.Limits;
    // The deadline starts before the script is read and covers every transfer: 150 seconds gives
    // 150000 ms.
    const QDeadlineTimer deadline(qint64(limits.MaxSeconds) * 1000);
    const auto lines = shared::ReadTextLines(scriptFile, 1000);
    if (!lines) {
        print(u"Error opening script file "_s + scriptFile + u'.');
        return 1;
    }
    const FtpScript script = ParseFtpScript(*lines);
    const FtpHost host = ParseFtpHost(hostText);
    if (host.Host.isEmpty()) {
        print(u"Not connected."_s);
        return 1;
    }
    print(u"ftp> open "_s + hostText.trimmed());

    Session session;
    if (!session.Curl) {
        print(u"ftp: no connection could be prepared."_s);
        return 1;
    }
    const QByteArray user = script.User.toUtf8();
    const QByteArray password = script.Password.toUtf8();
    // An IPv6 host is bracketed again for the URL: "::1" on port 21 gives "[::1]:21".
    const QString hostPart = (host.Host.contains(u':') ? u'[' + host.Host + u']' : host.Host) +
                             u':' + QString::number(host.Port);
    std::function<bool(const QByteArray &, QString *)> accept = options.Accept;
    if (!accept) {
        // With no Accept given, the trusted keys are read again for each fetched file from the
        // script's folder; an empty key list rejects the file with the reason TrustedUpdateKeys
        // gave.
        accept = [keysDir = QFileInfo(scriptFile).absolutePath()](const QByteArray &bytes,
                                                                  QString *why) {
            const QList<QByteArray> keys = TrustedUpdateKeys(keysDir, why);
            return !keys.isEmpty() && VerifySigned(bytes, keys, why);
        };
    }

    // Transfers are binary until an ascii command.
    bool text = false;
    QString remoteDir;
    int result = 0;
    for (const FtpCommand &c : script.Commands) {
        print(u"ftp> "_s + c.Verb + (c.Args.isEmpty() ? QString() : u' ' + c.Args.join(u' ')));
        // These verbs skip the remaining commands, but "221 Goodbye." is still printed and the
        // result kept.
        if (c.Verb == u"bye" || c.Verb == u"quit" || c.Verb == u"close" || c.Verb == u"disconnect")
            break;
        if (c.Verb == u"bin" || c.Verb == u"binary" || c.Verb == u"image") {
            text = false;
            print(u"200 Type set to I."_s);
        } else if (c.Verb == u"ascii") {
            text = true;
            print(u"200 Type set to A."_s);
        } else if (c.Verb == u"cd" && !c.Args.isEmpty()) {
            // A later cd replaces the folder instead of joining it: "cd a" then "cd b" gives "b/".
            // The server is not asked. A cd with no argument falls through to "Invalid command."
            remoteDir = c.Args.first();
            if (!remoteDir.endsWith(u'/'))
                remoteDir += u'/';
        } else if ((c.Verb == u"get" || c.Verb == u"recv") && !c.Args.isEmpty()) {
            const QString remote = c.Args[0];
            // Only a file name of its own: a remote path must not place the
            // file outside the local folder.
            const QString localName = QFileInfo(c.Args.size() > 1 ? c.Args[1] : remote).fileName();
            const QString local = ResolveName(localName, dir);
            // An absolute remote path starts with "%2F", so libcurl resolves it from the server
            // root rather than the login folder: "/pub/a.zip" gives "%2Fpub/a.zip".
            const QString path =
                remote.startsWith(u'/') ? u"%2F"_s + remote.mid(1) : remoteDir + remote;
            const QByteArray url =
                "ftp://" + hostPart.toUtf8() + '/' + QUrl::toPercentEncoding(path, "/%");
            // Whatever lay there under that name is not what this transfer
            // brings: the batch file must not take it for the package.
            const auto fail = [&](const QString &why) {
                print(why);
                QFile::remove(local);
                // A failed get does not stop the script; later commands still run, but the result
                // stays 1.
                result = 1;
            };
            const QString tooLong = u"Overføringen avbrutt: over "_s +
                                    QString::number(limits.MaxSeconds) + u" sekunder brukt."_s;
            // Once the deadline has passed, every further get fails without connecting.
            if (deadline.hasExpired()) {
                fail(tooLong);
                continue;
            }
            Download download;
            download.MaxBytes = limits.MaxBytes;
            CURL *curl = session.Curl;
            // The reset clears the options of the previous get, while libcurl keeps its open
            // connections for reuse.
            curl_easy_reset(curl);
            curl_easy_setopt(curl, CURLOPT_URL, url.constData());
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
            curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, text ? 1L : 0L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
            // Without signals, libcurl's timeouts are not delivered through signal handlers, which
            // matters off the main thread.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
            // The counter waits for its desk while this runs: a server that
            // trickles, stalls or sends too much is given up.
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                             long(std::max<qint64>(1, deadline.remainingTime())));
            // With the defaults, staying below 1024 bytes a second for 30 seconds ends the
            // transfer as timed out.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(limits.StallBytesPerSecond));
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(limits.StallSeconds));
            // A size the server announces is refused before any data arrives; Collect covers files
            // whose size is not announced.
            curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.MaxBytes));
            QElapsedTimer timer;
            timer.start();
            const CURLcode code = curl_easy_perform(curl);
            long response = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
            // TooBig is checked first because Collect's abort appears as a write error, not as a
            // size error.
            if (download.TooBig || code == CURLE_FILESIZE_EXCEEDED) {
                fail(u"Overføringen avbrutt: filen er større enn "_s + MegaBytes(limits.MaxBytes) +
                     u'.');
                continue;
            }
            // The deadline and the stall limit both give this code, so the deadline decides which
            // message is shown.
            if (code == CURLE_OPERATION_TIMEDOUT) {
                fail(deadline.hasExpired()
                         ? tooLong
                         : QString(u"Overføringen avbrutt: stod nesten stille i "_s +
                                   QString::number(limits.StallSeconds) + u" sekunder."_s));
                continue;
            }
            if (code != CURLE_OK) {
                QString why = QString::fromUtf8(curl_easy_strerror(code));
                // A server reply of 400 or more, such as 550, is put in front of libcurl's text.
                if (response >= 400)
                    why = QString::number(response) + u' ' + why;
                fail(why);
                continue;
            }
            QString why;
            // The check sees the complete data before anything is written.
            if (!accept(download.Data, &why)) {
                fail(u"Filen "_s + localName + u" er slettet: "_s + why + u'.');
                continue;
            }
            // QSaveFile replaces the target only on commit, so a failed write leaves no partial
            // file, and fail then removes any file already there.
            QSaveFile file(local);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(download.Data) != download.Data.size() || !file.commit()) {
                fail(u"Error writing local file "_s + local + u": "_s + file.errorString());
                continue;
            }
            print(u"226 Transfer complete."_s);
            print(u"ftp: "_s + QString::number(download.Data.size()) + u" bytes received in "_s +
                  QString::number(timer.elapsed() / 1000.0, 'f', 2) + u"Seconds."_s);
        } else if (c.Verb == u"prompt" || c.Verb == u"hash" || c.Verb == u"verbose") {
            continue;
        } else {
            print(u"Invalid command."_s);
        }
    }
    print(u"221 Goodbye."_s);
    // This is 1 when any get failed, even if a later one succeeded.
    return result;
}

} // namespace platform
