#include "shared/clock.h"

namespace shared {
namespace {

class SystemClock : public Clock
{
public:
    QDateTime Now() const override { return QDateTime::currentDateTime(); }
    QDateTime NowUtc() const override { return QDateTime::currentDateTimeUtc(); }
};

const SystemClock g_system;
const Clock *g_clock = &g_system;

} // namespace

const Clock &CurrentClock()
{
    return *g_clock;
}

void SetClock(const Clock *clock)
{
    g_clock = clock ? clock : &g_system;
}

QDateTime Now()
{
    return g_clock->Now();
}

QDate Today()
{
    return Now().date();
}

double SecondsSinceMidnight()
{
    return Now().time().msecsSinceStartOfDay() / 1000.0;
}

} // namespace shared
