#include "server/net/throttle.h"

#include "server/store/storage.h"

using namespace Qt::StringLiterals;

namespace server {

namespace {

// Addresses and targets share one table; the prefixes keep them apart.
QString AddressKey(const QString &address)
{
    return u"a "_s + address;
}
QString TargetKey(const QString &target)
{
    return u"t "_s + target;
}
QString PairKey(const QString &address, const QString &target)
{
    return u"p "_s + address + u' ' + target;
}

// A flood of made-up targets or addresses must not grow the table without
// end; past this many entries the forgotten ones are dropped.
constexpr qsizetype kPruneAbove = 100000;

} // namespace

qint64 GuessThrottle::DelayAfter(int failures) const
{
    if (failures <= 0)
        return 0;
    qint64 delay = limits_.FirstDelayMs;
    for (int i = 1; i < failures && delay < limits_.MaxDelayMs; ++i)
        delay *= 2;
    return qMin(delay, limits_.MaxDelayMs);
}

GuessThrottle::Entry *GuessThrottle::Find(const QString &key, qint64 nowMs)
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return nullptr;
    if (nowMs - it->LastFailureMs > limits_.ForgetMs && nowMs >= it->NextMs) {
        entries_.erase(it);
        return nullptr;
    }
    return &*it;
}

qint64 GuessThrottle::Admit(const QString &address, const QString &target, qint64 nowMs)
{
    const std::lock_guard lock(mutex_);
    Entry *a = Find(AddressKey(address), nowMs);
    // A client that never failed is not held up by others' guessing.
    if (!a)
        return 0;
    Entry *t = Find(TargetKey(target), nowMs);
    qint64 wait = a->NextMs - nowMs;
    if (t)
        wait = qMax(wait, t->NextMs - nowMs);
    if (wait > 0)
        return wait;
    a->NextMs = nowMs + DelayAfter(a->Failures);
    if (t)
        t->NextMs = nowMs + DelayAfter(t->Failures);
    return 0;
}

int GuessThrottle::Failed(const QString &address, const QString &target, qint64 nowMs)
{
    const std::lock_guard lock(mutex_);
    if (entries_.size() > kPruneAbove)
        Prune(nowMs);
    int failures = 0;
    for (const QString &key : {AddressKey(address), TargetKey(target), PairKey(address, target)}) {
        Entry &e = entries_[key];
        ++e.Failures;
        e.LastFailureMs = nowMs;
        e.NextMs = qMax(e.NextMs, nowMs + DelayAfter(e.Failures));
        if (failures == 0)
            failures = e.Failures;
    }
    return failures;
}

void GuessThrottle::Succeeded(const QString &address, const QString &target)
{
    const std::lock_guard lock(mutex_);
    const auto pair = entries_.constFind(PairKey(address, target));
    if (pair == entries_.cend())
        return;
    const int forgiven = pair->Failures;
    entries_.erase(pair);
    const auto a = entries_.find(AddressKey(address));
    if (a == entries_.end())
        return;
    a->Failures -= forgiven;
    if (a->Failures <= 0)
        entries_.erase(a);
}

void GuessThrottle::Prune(qint64 nowMs)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (nowMs - it->LastFailureMs > limits_.ForgetMs && nowMs >= it->NextMs)
            it = entries_.erase(it);
        else
            ++it;
    }
    // Still too many: an attack from very many addresses. Forgetting all is
    // better than running out of memory.
    if (entries_.size() > kPruneAbove)
        entries_.clear();
}

qint64 DepartmentGate::Admit(Storage &db, const QString &target, qint64 nowMs) const
{
    const Storage::GuessCount g = db.Guesses(target);
    if (g.Failures < limits_.FreeFailures ||
        nowMs - qMax(g.LastFailureMs, g.NextMs) > limits_.ForgetMs)
        return 0;
    if (g.NextMs > nowMs)
        return g.NextMs - nowMs;
    qint64 delay = limits_.FirstDelayMs;
    for (int i = limits_.FreeFailures; i < g.Failures && delay < limits_.MaxDelayMs; ++i)
        delay *= 2;
    // Another server, or another worker, may take the same turn: only one
    // of them gets it, the others see the next turn when they ask again.
    if (db.TakeGuessTurn(target, g.NextMs, nowMs + qMin(delay, limits_.MaxDelayMs)))
        return 0;
    return 20;
}

void DepartmentGate::Failed(Storage &db, const QString &target, qint64 nowMs) const
{
    db.CountGuess(target, nowMs, nowMs - limits_.ForgetMs);
}

} // namespace server
