#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The self-extracting update package: a small program with the files it
// brings appended, and a trailer that finds them and a checksum over the
// whole file, so that a package damaged anywhere on its way is refused.
namespace package {

struct Entry
{
    QString Name; // a plain file name: it lands in the current folder
    quint32 Mode = 0644;
    QByteArray Data;
};

// The package bytes: the unpacking program's bytes, then the files.
QByteArray Build(const QByteArray &stub, const QList<Entry> &entries);

struct Contents
{
    bool Ok = false;
    QString Error; // why the package is refused
    QList<Entry> Entries;
};
// Checks the checksum and reads the files out of the package bytes.
Contents Read(const QByteArray &packageBytes);

// True for a name that stays inside the folder it is unpacked into.
bool SafeName(const QString &name);

// Unpacks into dir, each file replaced as a whole and with its mode, less
// set-id bits and the right of group and others to write. Every file is
// written before any replaces what is there; false, with the reason, at the
// first that cannot be written.
bool Unpack(const QList<Entry> &entries, const QString &dir, QString *error);

} // namespace package
