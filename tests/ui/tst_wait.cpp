#include "shared/clock.h"
#include "tests/support/testmain.h"
#include "ui/wait.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <cstdio>

class TestWait : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { shared::SetClock(nullptr); }

    void waitsAndKeepsEventsFlowing()
    {
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(20);
        QElapsedTimer elapsed;
        elapsed.start();
        ui::WaitSeconds(0.3f);
        QVERIFY(elapsed.elapsed() >= 290);
        QVERIFY(elapsed.elapsed() < 3000);
        QVERIFY(ticks >= 3);
    }

    // A timer of another window may wait too while a wait runs: the outer
    // wait ends once the inner one has returned, and neither hangs.
    void nestedWaits()
    {
        bool innerDone = false;
        QTimer::singleShot(50, [&] {
            ui::WaitSeconds(0.4f);
            innerDone = true;
        });
        QElapsedTimer elapsed;
        elapsed.start();
        ui::WaitSeconds(0.2f);
        QVERIFY(innerDone);
        QVERIFY(elapsed.elapsed() >= 440);
    }

    void nothingToWaitReturnsWithoutEvents_data()
    {
        QTest::addColumn<float>("seconds");
        QTest::newRow("zero") << 0.0f;
        QTest::newRow("negative") << -2.0f;
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN();
    }
    void nothingToWaitReturnsWithoutEvents()
    {
        QFETCH(float, seconds);
        bool ran = false;
        QTimer::singleShot(0, [&] { ran = true; });
        ui::WaitSeconds(seconds);
        QVERIFY(!ran);
        QTRY_VERIFY(ran); // the posted event was only left for later
    }

    // Started half a second before midnight, a one-second wait ends just after
    // midnight instead of waiting for a time of day that never comes.
    void endsAtMidnight()
    {
        shared::ManualClock clock(QDateTime(QDate(2026, 12, 7), QTime(23, 59, 59, 500)));
        shared::SetClock(&clock);
        QDateTime endedAt;
        int steps = 0;
        QTimer mover;
        QObject::connect(&mover, &QTimer::timeout, [&] {
            if (clock.Now().time() < QTime(0, 0, 0, 300) || clock.Now().time() > QTime(23, 0))
                clock.AdvanceMs(20);
            if (++steps > 2000) {
                // Some ten seconds: the wait missed midnight.
                std::fputs("FAIL: WaitSeconds did not end at midnight\n", stderr);
                std::fflush(nullptr);
                _exit(4);
            }
        });
        mover.start(5);
        ui::WaitSeconds(1.0f);
        endedAt = clock.Now();
        mover.stop();
        QCOMPARE(endedAt.date(), QDate(2026, 12, 8));
        QVERIFY2(endedAt.time() < QTime(0, 0, 2), qPrintable(endedAt.toString(u"hh:mm:ss.zzz")));
    }

    // The same wait well before midnight runs its full length on the clock
    // it was given, not on the real one.
    void followsTheInstalledClock()
    {
        shared::ManualClock clock(QDateTime(QDate(2026, 12, 7), QTime(14, 0, 0)));
        shared::SetClock(&clock);
        // The installed clock runs fifty times as fast as the real one and
        // then stands still at the end of the wait.
        const QTime end(14, 0, 5);
        QTimer mover;
        QObject::connect(&mover, &QTimer::timeout, [&] {
            clock.Set(std::min(clock.Now().addMSecs(250), QDateTime(clock.Now().date(), end)));
        });
        mover.start(5);
        QElapsedTimer elapsed;
        elapsed.start();
        ui::WaitSeconds(5.0f);
        mover.stop();
        QCOMPARE(clock.Now().time(), end);
        QVERIFY2(elapsed.elapsed() < 4000, "waited on the real clock");
    }
};

KRV_TEST_MAIN(TestWait)
#include "tst_wait.moc"
