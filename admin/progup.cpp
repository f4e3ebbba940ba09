#include "admin/progup.h"

#include "app/endprogram.h"
#include "app/global.h"
#include "app/settings.h"
#include "link/comm.h"
#include "platform/updatebatch.h"
#include "shared/protocol.h"
#include "shared/text.h"
#include "shared/textfile.h"
#include "ui/msgbox.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace admin {
namespace {

constexpr QStringView kProgramFile = u"KRVMini.EXE";

// The script is given its owner-only permissions while still empty, before
// the password is written into it, and only then takes the place of an old one.
bool WriteOwnerOnly(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) &&
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        file.write(bytes) == bytes.size() && file.commit())
        return true;
    if (error)
        *error = path + u" ("_s + file.errorString() + u')';
    file.cancelWriting();
    return false;
}

// A path in a line of the batch file: as it is, unless a blank or a sign of
// the command shell in it would cut it into words or start another command;
// then in double quotes, which every command of the batch file takes.
QString BatchPath(const QString &path)
{
    const bool plain = std::none_of(path.begin(), path.end(), [](QChar c) {
        return c == u' ' || c == u'\t' || c == u'&' || c == u'|' || c == u'<' || c == u'>' ||
               c == u'^' || c == u'(' || c == u')' || c == u';' || c == u',' || c == u'=';
    });
    return plain ? path : u'"' + path + u'"';
}

} // namespace

QStringList UpdateBatchLines(const QString &programDir, const QString &host)
{
    const auto d = [&programDir](QStringView name) { return BatchPath(programDir + name); };
    return {
        u"if exist KRVMFTP.EXE del KRVMFTP.EXE"_s,
        u"cls"_s,
        u"ftp -s:"_s + d(u"krvm344.tmp") + u' ' + host,
        u"if not exist KRVMFTP.EXE goto err_comm"_s,
        u"KRVMFTP.EXE t"_s,
        u"if errorlevel 1 goto err_zip"_s,
        u"del "_s + d(u"KRVMini.000"),
        u"copy "_s + d(kProgramFile) + u' ' + d(u"KRVMini.000"),
        u"KRVMFTP.EXE -y"_s,
        u"goto end"_s,
        QString(),
        u":err_comm"_s,
        u"echo off"_s,
        u"cls"_s,
        u"echo :"_s,
        u"echo :  Feil under overføring !    Oppdatering avbrutt."_s,
        u"echo :"_s,
        u"echo :  Trykk ENTER"_s,
        u"pause >nul"_s,
        u"goto end"_s,
        QString(),
        u":err_zip"_s,
        u"echo off"_s,
        u"cls"_s,
        u"echo :"_s,
        u"echo :  Feil i filen KRVMFTP.EXE !    Oppdatering avbrutt."_s,
        u"echo :"_s,
        u"echo :  Trykk ENTER"_s,
        u"pause >nul"_s,
        u"goto end"_s,
        QString(),
        u":end"_s,
        u"del "_s + d(u"krvm344.tmp"),
        u"del KRVMFTP.EXE"_s,
        u"start "_s + kProgramFile,
    };
}

QStringList FtpScriptLines()
{
    return {u"krv"_s, u"brunostpai"_s, u"bin"_s, u"get krvmftp.exe"_s, u"bye"_s};
}

QString UpdateNoticeText()
{
    return u"Programmoppdatering\r\n\r\nDette kan ta litt tid (inntill 3 minutter)\r\n"
           u"Programmet blir automatisk startet på nytt etter oppdatering"_s;
}

QString UpdateBatchPath(const QString &programDir)
{
    return programDir + u"krvm344.bat"_s;
}

QString FtpScriptPath(const QString &programDir)
{
    return programDir + u"krvm344.tmp"_s;
}

bool WriteUpdateMarker(const QString &folder)
{
    return shared::WriteTextLines(QDir(folder).filePath(shared::UpdateMarkerFile.toString()),
                                  {u"zzzzzzzzz"_s});
}

bool WriteUpdateFiles(const QString &programDir, const QString &host, QString *error)
{
    const QString batch = UpdateBatchPath(programDir);
    QString reason;
    if (!shared::WriteTextLines(batch, UpdateBatchLines(programDir, host), &reason)) {
        if (error)
            *error = batch + u" ("_s + reason + u')';
        return false;
    }
    return WriteOwnerOnly(FtpScriptPath(programDir), shared::TextLinesBytes(FtpScriptLines()),
                          error);
}

bool IsPlainHost(QStringView host)
{
    return std::all_of(host.begin(), host.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'.' || c == u'-' || c == u'_' || c == u':' || c == u'[' || c == u']';
    });
}

void RunUpdate(const QString &sourceHost)
{
    const app::AppState &g = app::Global();
    const QString d = g.AppPath;
    if (!app::FileExists(d + kProgramFile)) {
        ui::ShowError(u"Finner ikke filen: "_s + d + kProgramFile);
        return;
    }
    if (!IsPlainHost(sourceHost)) {
        ui::ShowError(u"Ugyldig adresse for oppdatering: "_s + sourceHost);
        return;
    }
    const QString marker = QDir::current().filePath(shared::UpdateMarkerFile.toString());
    const bool markerWritten = WriteUpdateMarker(QDir::currentPath());
    // Ending the program without a batch file that can bring it back would
    // leave the counter without its desk; the user is told and stays here,
    // and the marker must not open the new-orders screen behind his back.
    QString error;
    if (!WriteUpdateFiles(d, sourceHost, &error)) {
        if (markerWritten)
            QFile::remove(marker);
        ui::ShowError(u"Oppdateringen kan ikke startes: "_s + error);
        return;
    }
    if (g.UpdateNotice)
        ui::ShowInfo(UpdateNoticeText());
    if (!platform::StartUpdateBatch(UpdateBatchPath(d), QDir::currentPath(), &error)) {
        // Nobody will delete the script with the password now.
        QFile::remove(FtpScriptPath(d));
        if (markerWritten)
            QFile::remove(marker);
        ui::ShowError(u"Oppdateringen kan ikke startes: "_s + error);
        return;
    }
    app::EndProgram();
}

comm::ReplyActions ProgramReplyActions()
{
    return {&ui::ShowInfo, &app::EndProgram, &RunUpdate};
}

} // namespace admin
