#pragma once

#include <QDate>
#include <QDateTime>

namespace shared {

// The one source of the time of day for waits, exchanges, the log and the
// history filter. Tests install a clock they can move across midnight.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime Now() const = 0;
    // The same instant in UTC. The system clock gives it without looking up
    // the local time zone, which costs a file check on every call.
    virtual QDateTime NowUtc() const { return Now().toUTC(); }
};

// The clock in use; the system clock unless a test installed another.
const Clock &CurrentClock();
// Installs a clock (not owned); nullptr restores the system clock.
void SetClock(const Clock *clock);

QDateTime Now();
QDate Today();
// Time of day in seconds since midnight, with the fraction of the second.
double SecondsSinceMidnight();

// A clock that only moves when told to.
class ManualClock : public Clock
{
public:
    explicit ManualClock(QDateTime start) : m_now(std::move(start)) {}
    QDateTime Now() const override { return m_now; }
    void Set(const QDateTime &t) { m_now = t; }
    void AdvanceMs(qint64 ms) { m_now = m_now.addMSecs(ms); }

private:
    QDateTime m_now;
};

} // namespace shared
