/*
 * Tests the two Clock implementations. VirtualClock fires timers only inside advance, in due-time
 * order, and each Timer handle returned by singleShot or periodic stops its timer when cancelled
 * or destroyed. RealClock runs the same kind of timers on the Qt event loop.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "base/async.h"
#include "base/clock.h"

using namespace nolvara;

TEST(VirtualClock, PeriodicTimerFiresInOrderWithOneShots) {
    VirtualClock clock;
    const QDateTime start = clock.now();
    std::vector<std::pair<QString, qint64>> fired;
    // Records each firing together with the virtual seconds elapsed since start.
    auto at = [&](const QString& what) { fired.emplace_back(what, start.secsTo(clock.now())); };
    auto refresh = clock.periodic(900s, [&] { at(QStringLiteral("refresh")); });
    auto once = clock.singleShot(1000s, [&] { at(QStringLiteral("once")); });
    // Due at the same instant as the second refresh, but scheduled before it was re-armed.
    auto tie = clock.singleShot(1800s, [&] { at(QStringLiteral("tie")); });

    clock.advance(2700s);

    const std::vector<std::pair<QString, qint64>> expected{{QStringLiteral("refresh"), 900},
                                                           {QStringLiteral("once"), 1000},
                                                           {QStringLiteral("tie"), 1800},
                                                           {QStringLiteral("refresh"), 1800},
                                                           {QStringLiteral("refresh"), 2700}};
    // The periodic timer re-arms 900s after each firing, so it is due at 900, 1800 and 2700. At
    // 1800 the earlier-armed one-shot fires first.
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(start.secsTo(clock.now()), 2700);
    // A periodic timer stays pending after firing; a one-shot that has fired does not.
    EXPECT_TRUE(refresh->pending());
    EXPECT_FALSE(once->pending());
}

TEST(VirtualClock, CancelledAndDroppedTimersNeverFire) {
    VirtualClock clock;
    int fired = 0;
    auto cancelled = clock.singleShot(5s, [&] { ++fired; });
    cancelled->cancel();
    EXPECT_FALSE(cancelled->pending());
    {
        auto dropped = clock.singleShot(5s, [&] { ++fired; });
    }
    auto periodic = clock.periodic(1s, [&] { ++fired; });
    clock.advance(3s);
    periodic.reset();
    clock.advance(1h);
    // Only the periodic timer fires, at 1, 2 and 3 seconds. The cancelled timer and the one whose
    // handle went out of scope never fire, and resetting the periodic handle stops it.
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(VirtualClock, CallbackMayScheduleAndCancelWithinOneAdvance) {
    VirtualClock clock;
    std::vector<int> order;
    std::unique_ptr<Timer> chained;
    std::unique_ptr<Timer> victim = clock.singleShot(3s, [&] { order.push_back(99); });
    auto first = clock.singleShot(1s, [&] {
        order.push_back(1);
        victim.reset();
        chained = clock.singleShot(1s, [&] { order.push_back(2); });
    });
    // At 1s the first callback destroys the victim's handle and arms a timer due at 2s. Both
    // happen inside the same advance, so the new timer fires and the 3s victim never does.
    clock.advance(10s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(VirtualClock, WallClockJumpLeavesTimersAlone) {
    VirtualClock clock;
    int fired = 0;
    auto timer = clock.singleShot(10s, [&] { ++fired; });
    // Moving the wall clock back a day does not delay the timer: it is due after 10s of advanced
    // time, whatever now() says.
    clock.setNow(clock.now().addDays(-1));
    clock.advance(9s);
    EXPECT_EQ(fired, 0);
    clock.advance(1s);
    EXPECT_EQ(fired, 1);
}

namespace {
QCoro::Task<int> sleepThenReturn(Clock& clock, Duration delay, int value) {
    co_await clock.sleep(delay);
    co_return value;
}
}  // namespace

TEST(VirtualClock, SleepResumesCoroutineOnlyWhenDue) {
    VirtualClock clock;
    std::optional<int> got;
    startDetached([](Clock& c, std::optional<int>& out) -> QCoro::Task<void> {
        out = co_await sleepThenReturn(c, 32s, 7);
    }(clock, got));
    clock.advance(31s);
    EXPECT_FALSE(got.has_value());
    clock.advance(1s);
    EXPECT_EQ(got, 7);
}

TEST(RealClock, TimersRunOnTheEventLoop) {
    RealClock clock;
    int fired = 0;
    auto cancelled = clock.singleShot(0ms, [&] { fired += 100; });
    cancelled->cancel();
    std::unique_ptr<Timer> self;
    self = clock.singleShot(1ms, [&] {
        ++fired;
        self.reset();  // dropping the handle from inside its own callback is allowed
    });
    QElapsedTimer guard;
    guard.start();
    // Spins the event loop for up to 10 seconds until the 1ms timer fires. The extra processEvents
    // gives the cancelled 0ms timer one more chance, so a count of exactly 1 shows it never ran.
    while (fired == 0 && guard.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, 1);
    // RealClock's now matches the current UTC time to within a second.
    EXPECT_LE(qAbs(clock.now().secsTo(QDateTime::currentDateTimeUtc())), 1);
}
