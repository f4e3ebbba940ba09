/*
 * Runs DOS-style batch files on this system and wraps the update that such a file drives.
 * RunBatchText turns line ends into plain newlines and hands the lines to an Interpreter, which
 * runs one command at a time, keeps the errorlevel, the echo state and any output being captured
 * for a redirect, and reaches the outside only through BatchHost callbacks. DefaultBatchHost fills
 * whichever callbacks were left empty, and UpdateBatchHost also wraps Run so that the package is
 * checked against the trusted keys before it runs and the backup is restored if unpacking fails.
 * RunBatchShown, RunBatchInWindow and ClaimBatch share a claim file, created only when absent, so
 * at most one of a terminal window, a private window or the calling process runs the batch file.
 * StartUpdateBatch launches all of this detached: cmd.exe on Windows, the krvbat runner elsewhere.
 */
#include "platform/updatebatch.h"

#include "platform/batchrunner.h"
#include "platform/batchwords.h"
#include "platform/ftpclient.h"
#include "platform/signing.h"
#include "shared/text.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace platform {
namespace {

// The next word off the front of rest (see TakeBatchWord); empty when none is left.
QString NextWord(QStringView &rest, bool keepQuotes = false)
{
    // Moves rest past the word it takes and passes keepQuotes through. The second member of the
    // options is left null here.
    return TakeBatchWord(rest, {keepQuotes, nullptr}).Text;
}

// Works on its own copy of the view, so the caller's rest is left as it was.
QStringList AllWords(QStringView rest)
{
    QStringList words;
    while (!rest.isEmpty())
        words << NextWord(rest);
    return words;
}

// Batch files write DOS paths; this system's separator is "/".
QString LocalPath(const QString &name)
{
    // Only the separators change. Letter case is left as written, because ResolveName matches it
    // later.
    QString n = name;
    n.replace(u'\\', u'/');
    return n;
}

// "/y", "/-y", "/q": a DOS switch. Paths on this system begin with "/" too,
// and the update's batch file names its files by absolute paths.
bool IsSwitch(const QString &word)
{
    // "/y" and "/-y" count as switches. "/tmp" (four characters) and "/a/" (a second slash) do
    // not. A two-letter entry at the root, such as "/x", counts as a path when it exists.
    return word.size() >= 2 && word.size() <= 3 && word.front() == u'/' &&
           !word.mid(1).contains(u'/') && !QFileInfo::exists(word);
}

// Adds execute permission for the owner only when this user cannot already run the file. A failed
// setPermissions is ignored, and the later start reports the problem.
void EnsureExecutable(const QString &path)
{
    QFileInfo info(path);
    if (info.isFile() && !info.isExecutable())
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner |
                                        QFileDevice::ExeUser);
}

// What a command tells Run to do: go on to the next line, jump to m_jumpTo, or stop the file.
enum class Flow
{
    Next,
    Jump,
    Stop,
};

// One batch file's run. A command's result reaches later lines only through the fields: the
// errorlevel, the echo state and the redirect capture.
class Interpreter
{
public:
    Interpreter(const QString &dir, const BatchHost &host) : m_dir(dir), m_host(host) {}

    // pc is advanced before the line runs, so a goto searches from the line after itself. Lines
    // starting with ":" are labels or comments and are skipped. A leading "@" keeps that one line
    // from being echoed. Returns the last errorlevel set, or 1 when a label is missing.
    int Run(const QStringList &lines)
    {
        m_lines = lines;
        qsizetype pc = 0;
        while (pc < m_lines.size()) {
            const QString line = m_lines[pc].trimmed();
            ++pc;
            if (line.isEmpty() || line.startsWith(u':'))
                continue;
            const Flow flow = Line(line, m_echoOn && !line.startsWith(u'@'));
            if (flow == Flow::Stop)
                break;
            if (flow == Flow::Jump) {
                // A search that finds no label ends the whole file, not just the jump.
                const qsizetype target = FindLabel(m_jumpTo, pc);
                if (target < 0) {
                    Say(u"The system cannot find the batch label specified - "_s + m_jumpTo);
                    m_level = 1;
                    break;
                }
                // Execution resumes after the label line. For example, a label found at index 4
                // sets pc to 5.
                pc = target + 1;
            }
        }
        return m_level;
    }

private:
    // The first label of that name after the current line, or from the top.
    qsizetype FindLabel(const QString &label, qsizetype from) const
    {
        for (qsizetype n = 0; n < m_lines.size(); ++n) {
            const qsizetype i = (from + n) % m_lines.size();
            QStringView l = QStringView(m_lines[i]).trimmed();
            if (!l.startsWith(u':') || l.startsWith(u"::"))
                continue;
            l = l.mid(1);
            if (NextWord(l).compare(label, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }

    void Say(const QString &text)
    {
        // While capturing, text is gathered with CRLF line ends so that the redirect file looks
        // like DOS output.
        if (!m_capturing)
            m_host.Print(text);
        else
            m_redirect += text + u"\r\n";
    }

    // Removes the "@", echoes the line, and splits off any redirect before running the command.
    // The "rem" test comes first so that "rem a > b" never creates a file.
    Flow Line(QString line, bool echo)
    {
        if (line.startsWith(u'@'))
            line = line.mid(1).trimmed();
        if (echo)
            m_host.Print(QDir::toNativeSeparators(m_dir) + u'>' + line);
        if (QStringView rest = line; NextWord(rest).compare(u"rem", Qt::CaseInsensitive) == 0)
            return Flow::Next;
        // Output redirection: ">nul" drops it, "> file" and ">> file" write it.
        QString target;
        bool append = false;
        bool quoted = false;
        // Only the first ">" outside double quotes counts. A "1" or "2" directly before it is
        // dropped when it stands alone. For example, "dir 1>out.txt" gives the command "dir" and
        // the target "out.txt".
        for (qsizetype i = 0; i < line.size(); ++i) {
            if (line[i] == u'"')
                quoted = !quoted;
            if (quoted || line[i] != u'>')
                continue;
            qsizetype cut = i;
            if (cut > 0 && (line[cut - 1] == u'1' || line[cut - 1] == u'2') &&
                (cut == 1 || line[cut - 2] == u' '))
                --cut;
            // ">>" appends, ">" truncates. The target is whatever follows, trimmed.
            append = i + 1 < line.size() && line[i + 1] == u'>';
            target = line.mid(i + (append ? 2 : 1)).trimmed();
            line = line.left(cut).trimmed();
            break;
        }
        if (target.isEmpty())
            return Command(line);
        // The capture flag is set only around this one command. An "if" whose branch runs a
        // command still lands in the same capture.
        m_capturing = true;
        const Flow flow = Command(line);
        m_capturing = false;
        const QString out = std::exchange(m_redirect, QString());
        // Output is dropped when DevicePath maps the target to "/dev/null". Otherwise it is
        // written in Windows-1252, and a failure to open the target is ignored.
        if (DevicePath(target) != u"/dev/null") {
            QFile file(ResolveName(LocalPath(target), m_dir));
            if (file.open(QIODevice::WriteOnly |
                          (append ? QIODevice::Append : QIODevice::Truncate)))
                file.write(shared::ToWin1252(out));
        }
        return flow;
    }

    Flow Command(const QString &line)
    {
        QStringView rest = line;
        // "echo." and "echo:" print what follows the dot or colon.
        if (line.size() > 4 && line.left(4).compare(u"echo", Qt::CaseInsensitive) == 0 &&
            (line[4] == u'.' || line[4] == u':' || line[4] == u'/')) {
            Say(line.mid(5));
            return Flow::Next;
        }
        const QString first = NextWord(rest);
        const QString verb = first.toLower();
        if (verb == u"rem")
            return Flow::Next;
        if (verb == u"echo")
            return Echo(line.mid(line.indexOf(QStringView(u"echo"), 0, Qt::CaseInsensitive) + 4));
        if (verb == u"cls") {
            m_host.Clear();
            return Flow::Next;
        }
        if (verb == u"pause") {
            Say(u"Press any key to continue . . ."_s);
            m_host.Pause();
            return Flow::Next;
        }
        if (verb == u"goto") {
            // Accepts the label with or without its leading colon.
            QString label = NextWord(rest);
            if (label.startsWith(u':'))
                label = label.mid(1);
            m_jumpTo = label;
            return Flow::Jump;
        }
        if (verb == u"exit") {
            // Drops switches such as "/b". The first remaining word becomes the level, and a word
            // that is not a number gives 0. With no word left, the level stays unchanged.
            QStringList words = AllWords(rest);
            words.removeIf(IsSwitch);
            if (!words.isEmpty())
                m_level = words.first().toInt();
            return Flow::Stop;
        }
        if (verb == u"if")
            return If(rest);
        if (verb == u"del" || verb == u"erase")
            return Del(AllWords(rest));
        if (verb == u"copy")
            return Copy(AllWords(rest));
        if (verb == u"start")
            return Start(rest);
        if (verb == u"ftp")
            return Ftp(AllWords(rest));
        // Every unknown verb is treated as a program file named relative to the batch folder.
        return Program(first, AllWords(rest));
    }

    Flow Echo(const QString &afterVerb)
    {
        // One blank separates the word from the text; the rest is printed as
        // written, blanks included.
        const QString text = afterVerb.startsWith(u' ') ? afterVerb.mid(1) : afterVerb;
        // "echo on" and "echo off" are recognised after trimming and without regard to case, so
        // "echo  ON " switches echo on. An empty text reports the current state.
        const QString word = text.trimmed().toLower();
        if (word.isEmpty())
            Say(m_echoOn ? u"ECHO is on."_s : u"ECHO is off."_s);
        else if (word == u"on" || word == u"off")
            m_echoOn = word == u"on";
        else
            Say(text);
        return Flow::Next;
    }

    // Reads an optional "/i", then an optional "not", then the condition. Operands keep their
    // quotes, so "a"=="a" compares the quoted forms.
    Flow If(QStringView rest)
    {
        QString word = NextWord(rest, true);
        bool ignoreCase = false;
        if (word.compare(u"/i", Qt::CaseInsensitive) == 0) {
            ignoreCase = true;
            word = NextWord(rest, true);
        }
        bool negate = false;
        if (word.compare(u"not", Qt::CaseInsensitive) == 0) {
            negate = true;
            word = NextWord(rest, true);
        }
        bool holds = false;
        if (word.compare(u"exist", Qt::CaseInsensitive) == 0) {
            holds = QFileInfo::exists(ResolveName(LocalPath(NextWord(rest)), m_dir));
        } else if (word.compare(u"errorlevel", Qt::CaseInsensitive) == 0) {
            // Holds when the level is at least N. For example, at level 2, "if errorlevel 1"
            // holds.
            holds = m_level >= NextWord(rest).toInt();
        } else {
            QString left = word;
            QString right;
            // Accepts "a==b" as one word, "a== b", "a ==b" and "a == b". When "==" stands alone,
            // stripping it leaves nothing, so the next word becomes the right side.
            if (const qsizetype eq = left.indexOf(u"=="); eq >= 0) {
                right = left.mid(eq + 2);
                left = left.left(eq);
            }
            if (right.isEmpty()) {
                QString next = NextWord(rest, true);
                if (next.startsWith(u"=="))
                    next = next.mid(2);
                right = next.isEmpty() ? NextWord(rest, true) : next;
            }
            holds = left.compare(right, ignoreCase ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
        }
        // When the condition holds, the rest of the line runs as a command of its own, which may
        // itself be another "if".
        if (holds == negate || rest.isEmpty())
            return Flow::Next;
        return Command(rest.toString());
    }

    // Each non-switch word is one file, taken literally, since no wildcard is expanded here. Del
    // never changes the errorlevel, even when a file is missing or cannot be removed.
    Flow Del(const QStringList &words)
    {
        for (const QString &w : words) {
            if (IsSwitch(w))
                continue;
            const QString path = ResolveName(LocalPath(w), m_dir);
            if (!QFileInfo(path).isFile()) {
                Say(u"Could Not Find "_s + QDir::toNativeSeparators(path));
                continue;
            }
            if (!QFile::remove(path))
                Say(u"Access is denied."_s);
        }
        return Flow::Next;
    }

    // Needs exactly one source and one destination once switches are dropped. Any other count sets
    // level 1 without copying.
    Flow Copy(const QStringList &words)
    {
        QStringList operands;
        for (const QString &w : words) {
            if (!IsSwitch(w))
                operands << w;
        }
        if (operands.size() != 2) {
            Say(u"The syntax of the command is incorrect."_s);
            m_level = 1;
            return Flow::Next;
        }
        const QString source = ResolveName(LocalPath(operands[0]), m_dir);
        QFile in(source);
        if (!QFileInfo(source).isFile() || !in.open(QIODevice::ReadOnly)) {
            Say(u"The system cannot find the file specified."_s);
            Say(u"        0 file(s) copied."_s);
            m_level = 1;
            return Flow::Next;
        }
        const QByteArray data = in.readAll();
        bool ok = false;
        // A device destination (DevicePath gives a non-empty name) is appended to rather than
        // replaced.
        if (const QString device = DevicePath(operands[1]); !device.isEmpty()) {
            QFile out(device);
            ok = out.open(QIODevice::WriteOnly | QIODevice::Append) &&
                 out.write(data) == data.size();
        } else {
            QString dest = ResolveName(LocalPath(operands[1]), m_dir);
            // A folder destination receives a file with the source's name.
            if (QFileInfo(dest).isDir())
                dest = QDir(dest).filePath(QFileInfo(source).fileName());
            // Written whole or not at all, and as runnable as its source: the
            // copy may be the program that is put back.
            QSaveFile out(dest);
            ok = out.open(QIODevice::WriteOnly) && out.setPermissions(in.permissions()) &&
                 out.write(data) == data.size() && out.commit();
        }
        Say(ok ? u"        1 file(s) copied."_s : u"        0 file(s) copied."_s);
        m_level = ok ? 0 : 1;
        return Flow::Next;
    }

    // Only a quoted first word is taken as the window title. "/d" takes the next word as the
    // working folder, and other switches are skipped. The first remaining word is the program and
    // the rest are its arguments. The program is not waited for.
    Flow Start(QStringView rest)
    {
        QString dir = m_dir;
        QString program;
        bool first = true;
        while (!rest.isEmpty()) {
            const bool quoted = rest.front() == u'"';
            const QString word = NextWord(rest);
            if (first && quoted) { // the window title
                first = false;
                continue;
            }
            first = false;
            if (IsSwitch(word)) {
                if (word.compare(u"/d", Qt::CaseInsensitive) == 0)
                    dir = ResolveName(LocalPath(NextWord(rest)), m_dir);
                continue;
            }
            program = word;
            break;
        }
        // Resolved against the "/d" folder when one was given, not the batch folder.
        const QString path = ResolveName(LocalPath(program), dir);
        if (program.isEmpty() || !QFileInfo(path).isFile() ||
            !m_host.Start(path, AllWords(rest), dir)) {
            Say(u"The system cannot find the file "_s + program + u'.');
            // Level 9059 on any failure, including when the host could not start the program.
            // Level 0 only when the start succeeded.
            m_level = 9059;
            return Flow::Next;
        }
        m_level = 0;
        return Flow::Next;
    }

    Flow Ftp(const QStringList &words)
    {
        QString script;
        QString host;
        // The first word not starting with "-" is the host, and later such words are ignored. The
        // script is named by the last "-s:" word.
        for (const QString &w : words) {
            if (w.startsWith(u"-s:", Qt::CaseInsensitive))
                script = w.mid(3);
            else if (!w.startsWith(u'-') && host.isEmpty())
                host = w;
        }
        if (script.isEmpty()) {
            // Only scripted transfers: nobody types at the update's window.
            Say(u"ftp: a script (-s:FILE) is needed."_s);
            m_level = 1;
            return Flow::Next;
        }
        // The errorlevel becomes whatever the FTP host returns. Its lines go through Say, so they
        // can be redirected too.
        m_level = m_host.Ftp(ResolveName(LocalPath(script), m_dir), host, m_dir,
                             [this](const QString &l) { Say(l); });
        return Flow::Next;
    }

    // There is no PATH search, so a bare name must exist in the batch folder. A missing file, or a
    // host Run that returns a negative value because it could not start the program, both give
    // level 9009.
    Flow Program(const QString &name, const QStringList &args)
    {
        const QString path = ResolveName(LocalPath(name), m_dir);
        if (!QFileInfo(path).isFile()) {
            Say(u"'"_s + name + u"' is not recognized as an internal or external command,"_s);
            Say(u"operable program or batch file."_s);
            m_level = 9009;
            return Flow::Next;
        }
        const int code = m_host.Run(path, args, m_dir);
        if (code < 0) {
            Say(u"The program "_s + name + u" cannot be run."_s);
            m_level = 9009;
        } else {
            m_level = code;
        }
        return Flow::Next;
    }

    QString m_dir;
    BatchHost m_host;
    QStringList m_lines;
    QString m_jumpTo;
    // Read by Say. Line sets it only for the duration of one redirected command.
    bool m_capturing = false; // output goes to m_redirect, not the window
    // Taken and emptied by Line after each redirected command.
    QString m_redirect;
    bool m_echoOn = true;
    // The errorlevel. It starts at 0 and is changed only by commands that set it.
    int m_level = 0;
};

} // namespace

// Makes a name absolute against dir and cleans it. A path that exists is returned unchanged.
// Otherwise each part is matched without regard to case. For example, "/opt/krv/KRVMINI.EXE"
// becomes "/opt/krv/KRVMini.EXE" when that is the entry on disk. If some part has no match, the
// cleaned path is returned as it was and so names nothing.
QString ResolveName(const QString &name, const QString &dir)
{
    const QString path = QDir::cleanPath(QDir(dir).absoluteFilePath(name));
    if (path.isEmpty() || QFileInfo::exists(path))
        return path;
    // Walk down from the root, taking each part as it is when it exists and
    // otherwise the one entry that matches it without regard to case.
    const QStringList parts = path.split(u'/');
    // An absolute path splits with an empty first part, so the walk starts at the root.
    QString done = parts.first(); // empty: the root
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString exact = done + u'/' + parts[i];
        if (QFileInfo::exists(exact)) {
            done = exact;
            continue;
        }
        QString match;
        const QStringList entries =
            QDir(done.isEmpty() ? u"/"_s : done)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // When several entries differ only in case and none matches exactly, the first one listed
        // is taken.
        for (const QString &e : entries) {
            if (e.compare(parts[i], Qt::CaseInsensitive) == 0) {
                match = e;
                break;
            }
        }
        if (match.isEmpty())
            return path;
        done += u'/' + match;
    }
    return done;
}

// Starts a program without waiting for it. On Windows it gets a console of its own. Elsewhere it
// runs in a new session in dir, with its standard streams on /dev/null. The program must be a
// path, since posix_spawn does not search PATH. The reason for a failure goes into *error when
// error is not null.
bool StartOnItsOwn(const QString &program, const QStringList &args, const QString &dir,
                   QString *error)
{
#ifdef Q_OS_WIN
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setWorkingDirectory(dir);
    p.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *a) { a->flags |= CREATE_NEW_CONSOLE; });
    const bool started = p.startDetached();
    if (!started && error)
        *error = p.errorString();
    return started;
#else
    // words must outlive argv, because argv holds pointers into their data.
    QList<QByteArray> words{QFile::encodeName(program)};
    for (const QString &a : args)
        words << a.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const QByteArray folder = QFile::encodeName(dir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    // Descriptors 0–2 are reopened on /dev/null: input read-only, output and errors write-only.
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // rc is an error number rather than -1 with errno, so strerror(rc) gives the reason.
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0 && error)
        *error = QString::fromLocal8Bit(std::strerror(rc));
    return rc == 0;
#endif
}

// Fills only the callbacks left empty. Callbacks the caller supplied are kept as they are.
BatchHost DefaultBatchHost(BatchHost host)
{
    if (!host.Print) {
        // Flushes after each line, so messages appear in order with the output of programs that
        // share the window.
        host.Print = [](const QString &line) {
            std::fputs((line + u'\n').toLocal8Bit().constData(), stdout);
            std::fflush(stdout);
        };
    }
    if (!host.Clear) {
        // Clears the screen with ANSI home-and-erase only when stdout is a terminal. On Windows it
        // does nothing.
        host.Clear = [] {
#ifndef Q_OS_WIN
            if (isatty(STDOUT_FILENO)) {
                std::fputs("\x1b[H\x1b[2J", stdout);
                std::fflush(stdout);
            }
#endif
        };
    }
    if (!host.Pause) {
        // Enter, or the end of the input when nobody sits at this window.
        host.Pause = [] {
            int c = 0;
            do
                c = std::getchar();
            while (c != '\n' && c != EOF);
        };
    }
    if (!host.Run) {
        // Waits with no time limit, and the program shares this window's input and output. A
        // program that cannot start gives -1, and a crash gives 255.
        host.Run = [](const QString &program, const QStringList &args, const QString &dir) {
            // The batch file runs a fetched package by name; here that takes
            // the right to run it, which a download does not bring.
            EnsureExecutable(program);
            QProcess p;
            p.setProcessChannelMode(QProcess::ForwardedChannels);
            p.setInputChannelMode(QProcess::ForwardedInputChannel);
            p.setWorkingDirectory(dir);
            p.start(program, args);
            if (!p.waitForStarted(-1))
                return -1;
            p.waitForFinished(-1);
            return p.exitStatus() == QProcess::CrashExit ? 255 : p.exitCode();
        };
    }
    if (!host.Start) {
        // Detached: the batch file goes on at once, whatever the program does.
        host.Start = [](const QString &program, const QStringList &args, const QString &dir) {
            EnsureExecutable(program);
            return StartOnItsOwn(program, args, dir);
        };
    }
    if (!host.Ftp) {
        host.Ftp = [](const QString &script, const QString &ftpHost, const QString &dir,
                      const std::function<void(const QString &)> &print) {
            return RunFtpScript(script, ftpHost, dir, print);
        };
    }
    return host;
}

// CRLF is replaced first so that each pair becomes a single break, then any CR left on its own.
int RunBatchText(const QString &text, const QString &dir, const BatchHost &host)
{
    QString t = text;
    t.replace(u"\r\n"_s, u"\n"_s);
    t.replace(u'\r', u'\n');
    return Interpreter(dir, DefaultBatchHost(host)).Run(t.split(u'\n'));
}

// The file is read as Windows-1252, like the redirect output. A file that cannot be opened is
// reported through the default printer and gives level 1.
int RunBatchFile(const QString &batchFile, const QString &dir, const BatchHost &host)
{
    QFile file(batchFile);
    if (!file.open(QIODevice::ReadOnly)) {
        DefaultBatchHost(host).Print(u"The batch file cannot be found: "_s + batchFile);
        return 1;
    }
    return RunBatchText(shared::FromWin1252(file.readAll()), dir, host);
}

// The first terminal that findProgram finds wins, and the command is passed after "-e". Without a
// display, or when no terminal is found, the program is returned unchanged with InTerminal false.
Launch TerminalLaunch(const QString &program, const QStringList &args, bool haveDisplay,
                      const std::function<QString(const QString &)> &findProgram)
{
    if (haveDisplay) {
        // Terminals that take the command to run after "-e".
        for (const QString &terminal : {u"x-terminal-emulator"_s, u"xterm"_s, u"konsole"_s,
                                        u"xfce4-terminal"_s, u"lxterminal"_s}) {
            const QString path = findProgram(terminal);
            if (!path.isEmpty())
                return {path, QStringList{u"-e"_s, program} + args, true};
        }
    }
    return {program, args, false};
}

// Runs a program with standard error merged into its output and no input. Each complete line goes
// to print with CRs removed, and a last line without a newline is printed once the program has
// ended. Returns -1 when the program could not start, and 255 when it crashed.
int RunShowingOutput(const QString &program, const QStringList &args, const QString &dir,
                     const std::function<void(const QString &)> &print)
{
    EnsureExecutable(program);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setWorkingDirectory(dir);
    p.start(program, args);
    if (!p.waitForStarted(-1))
        return -1;
    QByteArray pending;
    const auto flush = [&](bool all) {
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            print(QString::fromLocal8Bit(pending.left(end)).remove(u'\r'));
            pending.remove(0, end + 1);
        }
        if (all && !pending.isEmpty())
            print(QString::fromLocal8Bit(std::exchange(pending, {})));
    };
    // waitForReadyRead also returns when the program ends, so the loop stops once the state
    // reaches NotRunning.
    while (p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(-1);
        pending += p.readAll();
        flush(false);
    }
    // Output that arrived between the last read and the program's exit.
    pending += p.readAll();
    flush(true);
    return p.exitStatus() == QProcess::CrashExit ? 255 : p.exitCode();
}

namespace {

// These names are compared without regard to case.
constexpr QStringView kPackageFile = u"KRVMFTP.EXE";
constexpr QStringView kProgramFile = u"KRVMini.EXE";
constexpr QStringView kBackupFile = u"KRVMini.000";

bool IsPackage(const QString &program)
{
    // Only the file name counts, so a package in any folder is checked.
    return QFileInfo(program).fileName().compare(kPackageFile, Qt::CaseInsensitive) == 0;
}

// The package as it lies now, checked again just before it runs: the check
// at the transfer guards the file the transfer wrote, this one the file
// that is run.
bool PackageTrusted(const QString &program, const QString &programDir, QString *why)
{
    // why must not be null.
    QFile file(program);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    // The size is checked before the contents are read, so an oversized file is never loaded.
    if (file.size() > FtpLimits{}.MaxBytes) {
        *why = u"filen er for stor"_s;
        return false;
    }
    // An empty key list fails, with the reason TrustedUpdateKeys gave.
    const QList<QByteArray> keys = TrustedUpdateKeys(programDir, why);
    return !keys.isEmpty() && VerifySigned(file.readAll(), keys, why);
}

// The backup over the program, whole or not at all, runnable.
bool RestoreBackup(const QString &programDir, QString *why)
{
    // Both files are in programDir and are found without regard to case.
    const QString backup = ResolveName(kBackupFile.toString(), programDir);
    QFile in(backup);
    if (!in.open(QIODevice::ReadOnly)) {
        *why = backup + u": "_s + in.errorString();
        return false;
    }
    const QByteArray bytes = in.readAll();
    QSaveFile out(ResolveName(kProgramFile.toString(), programDir));
    // The program is written with mode 0755 and committed only when every byte was written.
    // Otherwise the old file stays.
    if (out.open(QIODevice::WriteOnly) &&
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                           QFileDevice::ReadOther | QFileDevice::ExeOther) &&
        out.write(bytes) == bytes.size() && out.commit())
        return true;
    *why = out.fileName() + u": "_s + out.errorString();
    return false;
}

} // namespace

// Only Run is wrapped. It captures the filled Run, Print and Pause, so none of them is empty.
// Programs other than the package run unchanged. An untrusted package is not run and gives 1.
BatchHost UpdateBatchHost(const QString &programDir, BatchHost host)
{
    host = DefaultBatchHost(std::move(host));
    host.Run = [programDir, run = host.Run, print = host.Print, pause = host.Pause](
                   const QString &program, const QStringList &args, const QString &dir) {
        if (!IsPackage(program))
            return run(program, args, dir);
        QString why;
        if (!PackageTrusted(program, programDir, &why)) {
            print(u"KRVMFTP.EXE kjøres ikke: "_s + why + u'.');
            return 1;
        }
        const int code = run(program, args, dir);
        // Restores the backup only after a failed run with a "-y" argument, matched as a whole
        // word and case-sensitively. For example, code 2 with {"-y"} restores, while code 2 with
        // {"-Y"} is returned as it is.
        if (code == 0 || !args.contains(u"-y"_s))
            return code;
        print(u":"_s);
        if (RestoreBackup(programDir, &why)) {
            print(
                u":  Feil under utpakking av KRVMFTP.EXE !    Forrige versjon er lagt tilbake."_s);
        } else {
            print(u":  Feil under utpakking av KRVMFTP.EXE !    Forrige versjon kunne ikke "_s
                  u"legges tilbake:"_s);
            print(u":  "_s + why);
        }
        print(u":"_s);
        print(u":  Trykk ENTER"_s);
        // Waits, so that whoever watches the window sees the outcome before it closes. The
        // package's own code is returned either way.
        pause();
        return code;
    };
    return host;
}

QString ClaimFolder(const QString &programDir)
{
#ifndef Q_OS_WIN
    // XDG_RUNTIME_DIR is used only when it is a folder owned by this user with no group or other
    // permission bits. Otherwise the claim goes in the program folder.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat st = {};
    if (!runtime.isEmpty() && ::stat(runtime.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid() && (st.st_mode & 0077) == 0)
        return QFile::decodeName(runtime);
#endif
    return programDir;
}

bool ClaimBatch(const QString &claimFile)
{
    // NewOnly fails when the file exists, so only the first caller wins. The file is left in place
    // as the claim.
    QFile f(claimFile);
    return f.open(QIODevice::WriteOnly | QIODevice::NewOnly);
}

int RunBatchInWindow(const QString &claimFile, const QString &batchFile, const QString &dir)
{
    // Another process claimed the batch file first, so this window does nothing and reports 0.
    if (!ClaimBatch(claimFile))
        return 0;
    return RunBatchFile(batchFile, dir, UpdateBatchHost(QFileInfo(batchFile).absolutePath()));
}

// Tries a terminal window, then a window of krvbat's own, and finally this process. Whichever
// creates the claim file first runs the batch. When a window ran it, its errorlevel is not passed
// back and 0 is returned.
int RunBatchShown(const QString &batchFile, const QString &dir, const QString &runner)
{
    const bool display =
        !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const QString programDir = QFileInfo(batchFile).absolutePath();
    // The process id keeps the claim files of concurrent runs apart.
    const QString claim =
        QDir(ClaimFolder(programDir))
            .filePath(u"krvbat-"_s + QString::number(QCoreApplication::applicationPid()) +
                      u".claim"_s);
    // Removes a claim left over from an earlier run with the same process id, which would
    // otherwise block every runner.
    QFile::remove(claim);
    const auto claimed = [&claim] { return QFileInfo::exists(claim); };
    const Launch terminal =
        TerminalLaunch(runner, {u"--in-window"_s, claim, batchFile}, display,
                       [](const QString &name) { return QStandardPaths::findExecutable(name); });
    if (terminal.InTerminal) {
        // Some terminals return at once and open the window from a server
        // of theirs, so the window gets a while to claim the batch file.
        QProcess::execute(terminal.Program, terminal.Args);
        // Polls every 50 ms for up to 5 seconds.
        QDeadlineTimer grace(5000);
        while (!claimed() && !grace.hasExpired())
            QThread::msleep(50);
    }
    if (display && !claimed()) {
        // Without a terminal the counter still reads the messages and
        // answers the pause: a window of krvbat's own, in a process of its
        // own, since a display that cannot be reached ends the process that
        // tries.
        QProcess::execute(runner, {u"--window"_s, claim, batchFile});
    }
    // Fails when a window already created the claim. Then only the claim file is removed.
    if (!ClaimBatch(claim)) {
        QFile::remove(claim);
        return 0; // a window ran it
    }
    const int level = RunBatchFile(batchFile, dir, UpdateBatchHost(programDir));
    QFile::remove(claim);
    return level;
}

bool StartUpdateBatch(const QString &batchFile, const QString &dir, QString *error)
{
#ifdef Q_OS_WIN
    // The command shell in a console window of its own.
    return StartOnItsOwn(u"cmd.exe"_s, {u"/c"_s, QDir::toNativeSeparators(batchFile)}, dir, error);
#else
    // On systems other than Windows, the krvbat runner beside this program is used, and it is
    // given only the batch file.
    const QString runner = QCoreApplication::applicationDirPath() + u"/krvbat"_s;
    if (!QFileInfo(runner).isExecutable()) {
        if (error)
            *error = runner + u" mangler"_s;
        return false;
    }
    QString why;
    if (!StartOnItsOwn(runner, {batchFile}, dir, &why)) {
        if (error)
            *error = runner + u": "_s + why;
        return false;
    }
    return true;
#endif
}

} // namespace platform
