#include "ui/wait.h"

#include "shared/clock.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// The clock is read again at least this often, so a clock set by hand (or a
// system clock that jumps) is noticed without waiting for the whole delay.
constexpr int kRecheckMs = 100;

} // namespace

void WaitSeconds(float seconds)
{
    if (!(seconds > 0.0f) || !std::isfinite(seconds))
        return;
    const double start = shared::SecondsSinceMidnight();
    const double end = start + double(seconds);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    auto check = [&] {
        const double now = shared::SecondsSinceMidnight();
        // Earlier than the start means midnight has passed.
        if (now >= end || now < start) {
            loop.quit();
            return;
        }
        const double leftMs = std::ceil((end - now) * 1000.0);
        timer.start(int(std::clamp(leftMs, 1.0, double(kRecheckMs))));
    };
    QObject::connect(&timer, &QTimer::timeout, &loop, check);
    // The first look at the clock happens inside the loop, so pending events
    // are processed at least once, as every wait lets them run.
    timer.start(0);
    loop.exec();
}

} // namespace ui
