#pragma once

#include <QHash>
#include <QSet>
#include <QString>

// krvserver's settings file: "name = value" lines with the names of the
// command-line options, so one name means one thing in both places.
namespace server {

struct ConfigFile
{
    QHash<QString, QString> Values; // switches hold "yes" or "no"
    QString Problem;                // "FILE:LINE: what", empty when read
};

// Reads path; names outside known are refused, as are switches (names in
// switches) with anything but yes/no/true/false/on/off/1/0, and a name
// given twice.
ConfigFile ReadConfigFile(const QString &path, const QSet<QString> &known,
                          const QSet<QString> &switches);

} // namespace server
