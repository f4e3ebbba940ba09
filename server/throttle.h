#pragma once

#include <QHash>
#include <QString>

#include <mutex>

// Slows down password guessing. Every wrong password counts against the
// client's address and against what was guessed at (a department's login,
// or its cancellation password); the next attempt of a client that failed
// lately waits a delay that doubles with each failure. The waiting happens
// in the network loop, so no worker sleeps, and a correct password from a
// client that never failed is checked at once even while its department is
// under attack. Kept in memory: a restart forgets it, and each server of a
// scaled-out chain counts on its own.
namespace server {

class GuessThrottle
{
public:
    struct Limits
    {
        qint64 FirstDelayMs = 500;
        // Below the desk's 15 s, so a held-back answer still reaches a desk.
        qint64 MaxDelayMs = 8000;
        // Failures older than this are forgotten.
        qint64 ForgetMs = 15 * 60 * 1000;
    };

    GuessThrottle() = default;
    explicit GuessThrottle(Limits limits) : limits_(limits) {}

    // 0 when the attempt may be checked now; else how many milliseconds it
    // must wait first. An admitted attempt of a client that failed before
    // takes up the delay, so parallel attempts are checked one at a time.
    qint64 Admit(const QString &address, const QString &target, qint64 nowMs);
    // Counts a wrong password; gives the address's failures so far.
    int Failed(const QString &address, const QString &target, qint64 nowMs);
    // A right password for target: the address's failures at that target
    // (typing errors) are forgiven, not those at other targets, so knowing
    // one password does not reopen guessing at another. The target keeps
    // its count, as others may still be guessing at it.
    void Succeeded(const QString &address, const QString &target);

    qint64 DelayAfter(int failures) const;

private:
    struct Entry
    {
        int Failures = 0;
        qint64 NextMs = 0; // no attempt checked before this
        qint64 LastFailureMs = 0;
    };

    Entry *Find(const QString &key, qint64 nowMs);
    void Prune(qint64 nowMs);

    Limits limits_;
    std::mutex mutex_;
    QHash<QString, Entry> entries_;
};

} // namespace server
