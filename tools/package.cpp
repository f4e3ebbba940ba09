/*
 * Builds and reads a self-extracting package: stub, payload, then a trailer of payload offset,
 * payload size, SHA-256 checksum and magic. Read checks the magic, the checksum and the payload's
 * place before it decodes each entry. Unpack writes every entry to a temporary file before it
 * commits any of them.
 */
#include "tools/package.h"

#include "platform/signing.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFileDevice>
#include <QFileInfo>
#include <QSaveFile>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace package {
namespace {

constexpr char kMagic[] = "KRVSFX01";
constexpr qsizetype kMagicSize = 8;
constexpr qsizetype kHashSize = 32;
// Payload offset and size, the checksum, the magic.
constexpr qsizetype kTrailerSize = 8 + 8 + kHashSize + kMagicSize;
// Read refuses any larger entry count before it reads a single entry.
constexpr quint32 kMaxEntries = 1000;

QByteArray Hash(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// A package says which of its files run; it has no say in who else may
// change them, nor may it hand out set-id rights.
constexpr quint32 kModeAllowed = 0755;

// The mode is masked first, so 04777 becomes 0755: owner read, write and execute, and group and
// others read and execute.
QFileDevice::Permissions Permissions(quint32 mode)
{
    mode &= kModeAllowed;
    QFileDevice::Permissions p;
    if (mode & 0400)
        p |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & 0200)
        p |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & 0100)
        p |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    if (mode & 0040)
        p |= QFileDevice::ReadGroup;
    if (mode & 0020)
        p |= QFileDevice::WriteGroup;
    if (mode & 0010)
        p |= QFileDevice::ExeGroup;
    if (mode & 0004)
        p |= QFileDevice::ReadOther;
    if (mode & 0002)
        p |= QFileDevice::WriteOther;
    if (mode & 0001)
        p |= QFileDevice::ExeOther;
    return p;
}

} // namespace

// Refuses empty names, ".", ".." and any name with a slash, backslash or NUL, so "../x" and "a/b"
// both fail and a kept name is a single path component.
bool SafeName(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

QByteArray Build(const QByteArray &stub, const QList<Entry> &entries)
{
    QByteArray payload;
    {
        // The payload holds the entry count, then name, mode and level-9 qCompress data for each
        // entry; the block ends the stream before payload is used below.
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_0);
        out << quint32(entries.size());
        for (const Entry &e : entries)
            out << e.Name << e.Mode << qCompress(e.Data, 9);
    }
    QByteArray bytes = stub + payload;
    {
        // Append puts the offset and size after the payload, at the end of bytes.
        QDataStream out(&bytes, QIODevice::WriteOnly | QIODevice::Append);
        out << quint64(stub.size()) << quint64(payload.size());
    }
    // The checksum covers the stub, payload, offset and size; the magic that follows it is not
    // hashed.
    bytes += Hash(bytes);
    bytes += QByteArray(kMagic, kMagicSize);
    return bytes;
}

Contents Read(const QByteArray &signedBytes)
{
    // The signature was checked when the package was fetched; the unpacking
    // program reads what it signs.
    const QByteArray bytes = platform::SignedBody(signedBytes).toByteArray();
    Contents c;
    if (bytes.size() < kTrailerSize || !bytes.endsWith(QByteArray(kMagic, kMagicSize))) {
        c.Error = u"no package data found"_s;
        return c;
    }
    // For example, in 1256 bytes the checksum spans bytes 1216..1247 and must equal the hash of
    // bytes 0..1215.
    const qsizetype hashAt = bytes.size() - kMagicSize - kHashSize;
    if (Hash(QByteArrayView(bytes).first(hashAt)) != bytes.mid(hashAt, kHashSize)) {
        c.Error = u"checksum error"_s;
        return c;
    }
    quint64 offset = 0;
    quint64 size = 0;
    {
        QDataStream in(bytes.mid(bytes.size() - kTrailerSize, 16));
        in >> offset >> size;
    }
    const quint64 end = quint64(bytes.size() - kTrailerSize);
    // The payload must end exactly where the trailer starts: with 1256 bytes, end is 1200, so
    // offset 1000 needs size 200; offset is tested first so that end - offset cannot wrap.
    if (offset > end || size != end - offset) {
        c.Error = u"package data out of place"_s;
        return c;
    }
    QDataStream in(bytes.mid(qsizetype(offset), qsizetype(size)));
    in.setVersion(QDataStream::Qt_6_0);
    quint32 count = 0;
    in >> count;
    if (count > kMaxEntries) {
        c.Error = u"too many files"_s;
        return c;
    }
    for (quint32 i = 0; i < count; ++i) {
        Entry e;
        QByteArray packed;
        in >> e.Name >> e.Mode >> packed;
        // A truncated or malformed entry leaves the stream in a failed state, which is caught here
        // before its fields are used.
        if (in.status() != QDataStream::Ok) {
            c.Error = u"file list damaged"_s;
            return c;
        }
        if (!SafeName(e.Name)) {
            c.Error = u"file name not allowed: "_s + e.Name;
            return c;
        }
        // For example, a header of 00 00 01 00 expects 256 bytes. Input under four bytes expects
        // 0xFFFFFFFF, while qUncompress returns an empty result for it, so such input is refused.
        e.Data = qUncompress(packed);
        // qCompress heads its data with the length it had.
        const quint32 expected = packed.size() < 4 ? 0xFFFFFFFFu
                                                   : quint32(quint8(packed[0])) << 24 |
                                                         quint32(quint8(packed[1])) << 16 |
                                                         quint32(quint8(packed[2])) << 8 |
                                                         quint32(quint8(packed[3]));
        if (quint32(e.Data.size()) != expected) {
            c.Error = u"file damaged: "_s + e.Name;
            return c;
        }
        c.Entries << e;
    }
    c.Ok = true;
    return c;
}

// On any failure, the QSaveFiles not yet committed are discarded as the vector is destroyed, and
// their targets are left untouched.
bool Unpack(const QList<Entry> &entries, const QString &dir, QString *error)
{
    // Every file is written in full beside its place before the first one
    // takes it, so a file that cannot be written leaves the folder as it was.
    std::vector<std::unique_ptr<QSaveFile>> files;
    for (const Entry &e : entries) {
        if (!SafeName(e.Name)) {
            if (error)
                *error = u"file name not allowed: "_s + e.Name;
            return false;
        }
        auto file = std::make_unique<QSaveFile>(QDir(dir).filePath(e.Name));
        // Open and write go to a temporary file beside the target; a write shorter than the data
        // counts as failure.
        if (!file->open(QIODevice::WriteOnly) || !file->setPermissions(Permissions(e.Mode)) ||
            file->write(e.Data) != e.Data.size()) {
            if (error)
                *error = e.Name + u": "_s + file->errorString();
            return false;
        }
        files.push_back(std::move(file));
    }
    // Each commit replaces its target; the first commit that fails stops the loop and reports that
    // file's name.
    for (const auto &file : files) {
        if (!file->commit()) {
            if (error)
                *error = QFileInfo(file->fileName()).fileName() + u": "_s + file->errorString();
            return false;
        }
    }
    return true;
}

} // namespace package
