#include "server/store/sqlinternal.h"

#include "shared/wire.h"

#include <mutex>
#include <sodium.h>
#include <tuple>
#include <unordered_set>

using namespace Qt::StringLiterals;

namespace server {

namespace {

// The desk sends a blank as "+" and a "+" as it is, so a "+" typed into a
// password arrives as a blank: passwords are hashed and checked as they
// arrive.
QByteArray AsReceived(const QString &password)
{
    return QString(password).replace(u'+', u' ').toUtf8();
}

// Argon2id at the cost OWASP names as its floor (19 MiB, two passes): tens
// of milliseconds per check, so a stolen table resists guessing, while the
// network throttle keeps online guessing slow.
constexpr unsigned long long kHashOps = 2;
constexpr size_t kHashMemory = 19 * 1024 * 1024;

bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

// "" stays "" (a cancellation password that is not set).
QString HashPassword(const QString &password)
{
    if (password.isEmpty())
        return QString();
    if (!SodiumReady())
        throw StorageError("libsodium cannot start");
    const QByteArray plain = AsReceived(password);
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, plain.constData(), size_t(plain.size()), kHashOps, kHashMemory) != 0)
        throw StorageError("out of memory hashing a password");
    return QString::fromLatin1(out);
}

namespace {

bool CheckHash(const QString &hash, const QString &password)
{
    if (hash.isEmpty() || !SodiumReady())
        return false;
    const QByteArray stored = hash.toLatin1();
    const QByteArray plain = AsReceived(password);
    return crypto_pwhash_str_verify(stored.constData(), plain.constData(), size_t(plain.size())) ==
           0;
}

} // namespace

// The desk sends the cancellation password inside the parameter text, where
// an apostrophe becomes "´" and a backslash "/": it is kept as it arrives,
// or a password with either would never match.
QString HashCancelPassword(const QString &password)
{
    return HashPassword(shared::EscapeText(password));
}

// A password checked against a hash that does not exist costs as much as a
// real check, so the time of a refusal does not tell which departments exist.
void SpendAsMuchAsACheck(const QString &password)
{
    static const QString dummy = HashPassword(u"-"_s);
    CheckHash(dummy, password);
}

namespace {

// Digests of (hash, password) pairs that matched, only in memory, shared by
// the connections of the process. Each worker has a connection of its own
// and a desk's requests land on any of them: remembered per connection, a
// restart cost every department the slow check once per worker, and a
// chain's desks waited seconds for their replies until all were done.
class MatchedPasswords
{
public:
    static MatchedPasswords &Shared()
    {
        static MatchedPasswords matched;
        return matched;
    }
    bool Contains(const QByteArray &key)
    {
        const std::lock_guard lock(mutex_);
        return keys_.count(key) > 0;
    }
    void Add(const QByteArray &key)
    {
        const std::lock_guard lock(mutex_);
        // Bounded, with room for a large chain's login and cancellation
        // passwords: full, every department would pay the check again.
        if (keys_.size() >= 65536)
            keys_.clear();
        keys_.insert(key);
    }

private:
    std::mutex mutex_;
    std::unordered_set<QByteArray> keys_;
};
} // namespace

bool SqlStorage::PasswordMatches(const QString &hash, const QString &password)
{
    // Every request looks its pair up here, so the key is BLAKE2b: a
    // cryptographic digest, so a wrong password never passes for a right
    // one, at a fraction of the cost of SHA-256 in Qt.
    QByteArray input = hash.toLatin1();
    input.append('\0');
    input.append(AsReceived(password));
    QByteArray key(crypto_generichash_BYTES, Qt::Uninitialized);
    if (!SodiumReady() ||
        crypto_generichash(reinterpret_cast<unsigned char *>(key.data()), size_t(key.size()),
                           reinterpret_cast<const unsigned char *>(input.constData()),
                           size_t(input.size()), nullptr, 0) != 0)
        return CheckHash(hash, password);
    if (MatchedPasswords::Shared().Contains(key))
        return true;
    if (!CheckHash(hash, password))
        return false;
    MatchedPasswords::Shared().Add(key);
    return true;
}

void SqlStorage::HashStoredPasswords()
{
    std::vector<std::tuple<qint64, QString, QString>> plain;
    {
        QSqlQuery &q = Run(u"SELECT id, password, cancel_password FROM departments"
                           " WHERE password <> '' OR cancel_password <> ''"_s);
        while (q.next())
            plain.emplace_back(q.value(0).toLongLong(), q.value(1).toString(),
                               q.value(2).toString());
        q.finish();
    }
    for (const auto &[id, password, cancel] : plain) {
        Run(u"UPDATE departments SET password_hash = ?, cancel_hash = ?, password = '',"
            " cancel_password = '' WHERE id = ?"_s,
            {HashPassword(password), HashCancelPassword(cancel), id});
    }
}

} // namespace server
