#pragma once

#include <QHash>
#include <QString>

#include <atomic>
#include <mutex>

// Slows down password guessing. Every wrong password counts against the
// client's address and against what was guessed at (a department's login,
// or its cancellation password); the next attempt of a client that failed
// lately waits a delay that doubles with each failure. The waiting happens
// in the network loop, so no worker sleeps, and a correct password from a
// client that never failed is checked at once even while its department is
// under attack. Kept in memory: a restart forgets it, and each server of a
// scaled-out chain counts on its own; DepartmentGate below is what the
// chain's servers count together.
namespace server {

class Storage;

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

// Wrong passwords counted per target whatever the address, in the database,
// so guessing from many addresses, or through several servers of a chain,
// is slowed as one: past FreeFailures each attempt takes a turn, and the
// turns come further apart with each failure. Cheap while nobody guesses:
// one read of a row that is not there.
class DepartmentGate
{
public:
    struct Limits
    {
        int FreeFailures = 10;
        qint64 FirstDelayMs = 1000;
        qint64 MaxDelayMs = 60000;
        // A target without failures or turns this long starts afresh.
        qint64 ForgetMs = 15 * 60 * 1000;
    };

    DepartmentGate() = default;
    explicit DepartmentGate(Limits limits) : limits_(limits) {}

    // 0 when an attempt at target may be checked now (its turn is taken);
    // else how many milliseconds to wait before asking again. Wall-clock
    // milliseconds, as the servers of a chain share them.
    qint64 Admit(Storage &db, const QString &target, qint64 nowMs) const;
    void Failed(Storage &db, const QString &target, qint64 nowMs) const;

    // How long an attempt is held back in all before it is answered
    // unchecked: well below the desk's 15 s, with room for the request's
    // own database work after it, so the desk shows why.
    static constexpr qint64 HoldBudgetMs = 5000;

private:
    Limits limits_;
};

// Bounds the password checks (each tens of milliseconds of a core) that
// clients not known to the server run at once, so guessing leaves workers
// for the desks' polls. Taken without waiting: a request that finds no
// room is put aside and asked again, holding no worker.
class CheckGate
{
public:
    explicit CheckGate(int capacity = 1) : capacity_(capacity) {}

    bool TryEnter()
    {
        int n = inUse_.load();
        while (n < capacity_) {
            if (inUse_.compare_exchange_weak(n, n + 1))
                return true;
        }
        return false;
    }
    void Leave() { inUse_.fetch_sub(1); }

private:
    int capacity_;
    std::atomic<int> inUse_{0};
};

} // namespace server
