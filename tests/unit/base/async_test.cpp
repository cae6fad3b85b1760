/*
 * Tests the coroutine helpers on a VirtualClock, whose time moves only when advance is called.
 * withTimeout races an operation against a timer, Shared lets several awaiters take one task's
 * result, and startDetached runs a task without an awaiter. observe wraps each task in a detached
 * coroutine that stores its value or error kind in an Outcome, so the test can read results after
 * each advance.
 */
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/clock.h"

using namespace nolvara;

namespace {

// An Error whose kind string is what kindName reports, so tests can tell a passed-through failure
// from a timeout.
class Boom final : public Error {
public:
    Boom() : Error(QStringLiteral("boom")) {}
    QString kind() const override { return QStringLiteral("BoomException"); }
};

QCoro::Task<int> after(Clock& clock, Duration delay, int value) {
    co_await clock.sleep(delay);
    co_return value;
}

QCoro::Task<int> failAfter(Clock& clock, Duration delay) {
    co_await clock.sleep(delay);
    throw Boom();
}

// Runs `task` detached and records its outcome.
template <typename T>
struct Outcome {
    std::optional<T> value;
    QString error;
    bool finished = false;
};

// The Outcome must outlive the task, because the detached coroutine writes to it by reference when
// it finishes.
template <typename T>
void observe(QCoro::Task<T> task, Outcome<T>& out) {
    startDetached([](QCoro::Task<T> t, Outcome<T>& o) -> QCoro::Task<void> {
        try {
            o.value = co_await std::move(t);
        } catch (const std::exception& e) {
            o.error = kindName(e);
        }
        o.finished = true;
    }(std::move(task), out));
}

}  // namespace

TEST(WithTimeout, YieldsResultWhenInTime) {
    VirtualClock clock;
    Outcome<int> out;
    observe(withTimeout(clock, 5s, after(clock, 4s, 42)), out);
    clock.advance(4s);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.value, 42);
    // Delivering the result cancels the limit's timer, so no timer stays pending on the clock.
    EXPECT_EQ(clock.pendingCount(), 0u) << "the limit's timer must be gone";
}

TEST(WithTimeout, RaisesTimeoutAndLetsTheOperationGoOn) {
    VirtualClock clock;
    Outcome<int> out;
    bool operationFinished = false;
    auto operation = [](Clock& c, bool& done) -> QCoro::Task<int> {
        co_await c.sleep(10s);
        done = true;
        co_return 1;
    };
    observe(withTimeout(clock, 5s, operation(clock, operationFinished)), out);
    clock.advance(5s);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.error, QStringLiteral("TimeoutException"));
    // The timeout fires at 5s while the 10s operation is still asleep; the operation is not
    // cancelled and completes when the clock reaches 10s.
    EXPECT_FALSE(operationFinished);
    clock.advance(5s);
    EXPECT_TRUE(operationFinished);
}

TEST(WithTimeout, PassesErrorsAndImmediateResultsThrough) {
    VirtualClock clock;
    Outcome<int> failed;
    observe(withTimeout(clock, 5s, failAfter(clock, 1s)), failed);
    clock.advance(1s);
    EXPECT_EQ(failed.error, QStringLiteral("BoomException"));

    Outcome<int> ready;
    observe(withTimeout(clock, 5s, []() -> QCoro::Task<int> { co_return 3; }()), ready);
    EXPECT_TRUE(ready.finished) << "a finished operation needs no clock";
    EXPECT_EQ(ready.value, 3);
}

TEST(Shared, ManyAwaitersGetTheSameOutcome) {
    VirtualClock clock;
    auto shared = Shared<int>::run(after(clock, 2s, 9));
    Outcome<int> a, b;
    observe([](Shared<int> s) -> QCoro::Task<int> { co_return co_await s; }(shared), a);
    observe([](Shared<int> s) -> QCoro::Task<int> { co_return co_await s; }(shared), b);
    EXPECT_FALSE(shared.done());
    clock.advance(2s);
    EXPECT_EQ(a.value, 9);
    EXPECT_EQ(b.value, 9);
    Outcome<int> late;
    observe([](Shared<int> s) -> QCoro::Task<int> { co_return co_await s; }(shared), late);
    EXPECT_EQ(late.value, 9) << "an awaiter after completion resumes at once";

    // A failure is delivered to every awaiter in the same way.
    auto failing = Shared<int>::run(failAfter(clock, 1s));
    Outcome<int> c, d;
    observe([](Shared<int> s) -> QCoro::Task<int> { co_return co_await s; }(failing), c);
    observe([](Shared<int> s) -> QCoro::Task<int> { co_return co_await s; }(failing), d);
    clock.advance(1s);
    EXPECT_EQ(c.error, QStringLiteral("BoomException"));
    EXPECT_EQ(d.error, QStringLiteral("BoomException"));
}

TEST(StartDetached, HandsFailuresToTheHandler) {
    VirtualClock clock;
    QStringList seen;
    auto handler = [&](std::exception_ptr e) {
        seen << kindName(e) + QStringLiteral(": ") + describe(e);
    };
    startDetached(failAfter(clock, 1s), handler);
    startDetached(
        []() -> QCoro::Task<void> {
            throw TimeoutException(QStringLiteral("at once"));
            co_return;
        }(),
        handler);
    // The task that throws before its first suspension reaches the handler at once, before any
    // advance. The delayed failure arrives only after the clock moves 1s.
    EXPECT_EQ(seen, QStringList{QStringLiteral("TimeoutException: at once")});
    clock.advance(1s);
    EXPECT_EQ(seen.size(), 2);
    EXPECT_EQ(seen.last(), QStringLiteral("BoomException: boom"));
}
