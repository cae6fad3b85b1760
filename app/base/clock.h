#pragma once

#include <QDateTime>
#include <QtGlobal>
#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>

namespace nolvara {

using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

// A scheduled callback. Destroying the handle cancels it.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    // True while the callback is still due (a periodic timer stays pending until cancelled).
    [[nodiscard]] virtual bool pending() const = 0;
};

class Clock;

// Awaitable returned by Clock::sleep; owns its timer, so a frame that is torn down cancels it.
class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Duration delay) : clock_(clock), delay_(delay) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() noexcept { timer_.reset(); }

private:
    Clock& clock_;
    Duration delay_;
    std::unique_ptr<Timer> timer_;
};

// Every "now", timer and sleep of the application goes through a Clock so that tests can run
// hours of timers in virtual time.
class Clock {
public:
    virtual ~Clock() = default;

    // The current instant, in UTC.
    [[nodiscard]] virtual QDateTime now() const = 0;
    [[nodiscard]] virtual std::unique_ptr<Timer> singleShot(Duration delay,
                                                            std::function<void()> callback) = 0;
    [[nodiscard]] virtual std::unique_ptr<Timer> periodic(Duration interval,
                                                          std::function<void()> callback) = 0;

    // co_await clock.sleep(5s);
    [[nodiscard]] SleepAwaiter sleep(Duration delay) { return {*this, delay}; }
};

// Wall-clock time and QTimer, on the thread's event loop.
class RealClock final : public Clock {
public:
    [[nodiscard]] QDateTime now() const override;
    [[nodiscard]] std::unique_ptr<Timer> singleShot(Duration delay,
                                                    std::function<void()> callback) override;
    [[nodiscard]] std::unique_ptr<Timer> periodic(Duration interval,
                                                  std::function<void()> callback) override;
};

// Test clock: time stands still until advance() moves it, firing due callbacks in time order
// (ties in the order they were scheduled) and resuming coroutines synchronously.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));
    ~VirtualClock() override;

    [[nodiscard]] QDateTime now() const override;
    [[nodiscard]] std::unique_ptr<Timer> singleShot(Duration delay,
                                                    std::function<void()> callback) override;
    [[nodiscard]] std::unique_ptr<Timer> periodic(Duration interval,
                                                  std::function<void()> callback) override;

    // Moves time forward by `by`, firing every callback that falls due on the way, including
    // those scheduled by the callbacks themselves. advance(0ms) fires what is due now.
    void advance(Duration by);
    // Jumps the wall clock without firing anything (a changed system time).
    void setNow(const QDateTime& now);
    // Number of callbacks still scheduled.
    [[nodiscard]] std::size_t pendingCount() const;

    struct Entry;

private:
    qint64 nowMs_;  // monotonic timeline of the queue
    qint64 wallOffsetMs_ = 0;
    quint64 nextSeq_ = 0;
    std::shared_ptr<std::multimap<std::pair<qint64, quint64>, std::shared_ptr<Entry>>> queue_;

    std::unique_ptr<Timer> schedule(Duration delay, Duration interval,
                                    std::function<void()> callback);
};

}  // namespace nolvara
