#include "server/config.h"

#include <QFile>

#include <optional>

using namespace Qt::StringLiterals;

namespace server {

namespace {

QString Unquoted(const QString &value)
{
    if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
        return value.mid(1, value.size() - 2);
    return value;
}

std::optional<bool> Switch(const QString &value)
{
    const QString v = value.toLower();
    if (v == u"yes"_s || v == u"true"_s || v == u"on"_s || v == u"1"_s)
        return true;
    if (v == u"no"_s || v == u"false"_s || v == u"off"_s || v == u"0"_s)
        return false;
    return std::nullopt;
}

} // namespace

ConfigFile ReadConfigFile(const QString &path, const QSet<QString> &known,
                          const QSet<QString> &switches)
{
    ConfigFile config;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        config.Problem = path + u": "_s + file.errorString();
        return config;
    }
    // A settings file is a few dozen lines; anything far larger is not one,
    // and reading only its start could cut a line in two.
    constexpr qint64 kMaxBytes = 1 << 20;
    const QByteArray bytes = file.read(kMaxBytes + 1);
    if (bytes.size() > kMaxBytes) {
        config.Problem = path + u": larger than a settings file can be"_s;
        return config;
    }
    const QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString where = path + u':' + QString::number(i + 1) + u": "_s;
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        const QString name = (eq < 0 ? line : line.left(eq)).trimmed();
        if (eq < 0) {
            config.Problem = where + u"\"name = value\" expected"_s;
            return config;
        }
        if (!known.contains(name)) {
            config.Problem = where + u"unknown setting "_s + name;
            return config;
        }
        if (config.Values.contains(name)) {
            config.Problem = where + name + u" given twice"_s;
            return config;
        }
        QString value = Unquoted(line.mid(eq + 1).trimmed());
        if (switches.contains(name)) {
            const std::optional<bool> on = Switch(value);
            if (!on) {
                config.Problem = where + name + u" wants yes or no"_s;
                return config;
            }
            value = *on ? u"yes"_s : u"no"_s;
        } else if (value.isEmpty()) {
            config.Problem = where + u"no value for "_s + name;
            return config;
        }
        config.Values.insert(name, value);
    }
    return config;
}

} // namespace server
