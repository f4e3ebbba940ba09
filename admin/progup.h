#pragma once

#include "link/comm.h"

#include <QString>
#include <QStringList>

// The program update: the desk writes a batch file and an FTP script beside
// itself, starts the batch file and ends; the batch file fetches the package,
// tests it, keeps a backup, unpacks it over the program and starts it again.
namespace admin {

// The 35 lines of the batch file. programDir is the program's folder with
// its separator at the end; host is the update server as given. A path with
// a blank (or a sign the command shell acts on) is written in double quotes.
QStringList UpdateBatchLines(const QString &programDir, const QString &host);
// The 5 lines of the FTP script: user, password, binary mode, fetch, log out.
QStringList FtpScriptLines();
// The notice shown before a update started by hand.
QString UpdateNoticeText();

// Where the files go: the batch file and the script in the program folder,
// the marker in the current working directory, where the batch file also
// finds the package and the program it starts again.
QString UpdateBatchPath(const QString &programDir);
QString FtpScriptPath(const QString &programDir);

// Leaves the marker (shared::UpdateMarkerFile) that makes the restarted
// program open the new-orders screen. False when it could not be written; the update goes on
// regardless.
bool WriteUpdateMarker(const QString &folder);

// Writes the batch file and the FTP script, each replaced as a whole. The
// script carries the update password and lies in the program folder until
// the batch file deletes it, so only its owner may read it. False, with the
// reason, when either could not be written.
bool WriteUpdateFiles(const QString &programDir, const QString &host, QString *error = nullptr);

// A host name or address, with a port or not, and nothing else: the host
// goes into a line of the batch file, where "&", "|", ">" or a blank would
// start or redirect a command of their own. Empty is plain too (the
// transfer then fails and the old program starts again).
bool IsPlainHost(QStringView host);

// The update from sourceHost. When the program file is missing, or the
// host is not plain, the files cannot be written or the batch file not
// started, the user is told
// and the program goes on; otherwise the program ends.
void RunUpdate(const QString &sourceHost);

// What a server reply may ask of the program: its message shown, the end of
// the program, and the update from UpdateHost on the server's order.
comm::ReplyActions ProgramReplyActions();

} // namespace admin
