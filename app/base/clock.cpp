/*
 * Implements the Clock interface twice. RealClock backs each callback with a heap QTimer on the
 * thread's event loop. VirtualClock keeps a shared multimap keyed by (due millisecond, sequence
 * number), whose values are shared entries that advance() drains in order. Every returned Timer
 * handle cancels its callback when destroyed; a VirtualTimer shares its Entry with the queue, so
 * cancelling only marks the entry and advance() skips it. SleepAwaiter holds a single-shot timer
 * that resumes the suspended coroutine.
 */
#include "base/clock.h"

#include <QPointer>
#include <QTimer>

namespace nolvara {

void SleepAwaiter::await_suspend(std::coroutine_handle<> handle) {
    // The handle is kept in the awaiter, so destroying a suspended frame also cancels the timer;
    // under VirtualClock the resume runs synchronously inside advance().
    timer_ = clock_.singleShot(delay_, [handle] { handle.resume(); });
}

// ---------------------------------------------------------------------------------------------
// RealClock

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(Duration delay, bool repeat, std::function<void()> callback)
        : timer_(new QTimer), callback_(std::move(callback)), repeat_(repeat) {
        timer_->setSingleShot(!repeat);
        timer_->setTimerType(Qt::PreciseTimer);
        // The QTimer is the connection's context object, so the connection goes away when cancel()
        // schedules that QTimer for deletion.
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
            // The callback may destroy this handle; copy what we need first.
            auto callback = callback_;
            // A one-shot is marked fired before its callback runs, so pending() already reads
            // false inside the callback; a periodic timer stays pending.
            if (!repeat_) {
                fired_ = true;
            }
            callback();
        });
        // A negative delay is clamped to 0, so the callback fires on the next pass of the event
        // loop.
        timer_->start(std::chrono::milliseconds(std::max<qint64>(0, delay.count())));
    }
    ~QtTimer() override { cancel(); }

    void cancel() override {
        if (timer_) {
            timer_->stop();
            // The handle may be dropped from inside the timer's own signal.
            timer_->deleteLater();
            timer_ = nullptr;
        }
    }
    bool pending() const override { return timer_ != nullptr && !fired_; }

private:
    QTimer* timer_;
    std::function<void()> callback_;
    bool repeat_;
    bool fired_ = false;
};

}  // namespace

QDateTime RealClock::now() const {
    return QDateTime::currentDateTimeUtc();
}

std::unique_ptr<Timer> RealClock::singleShot(Duration delay, std::function<void()> callback) {
    return std::make_unique<QtTimer>(delay, false, std::move(callback));
}

std::unique_ptr<Timer> RealClock::periodic(Duration interval, std::function<void()> callback) {
    return std::make_unique<QtTimer>(interval, true, std::move(callback));
}

// ---------------------------------------------------------------------------------------------
// VirtualClock

struct VirtualClock::Entry {
    std::function<void()> callback;
    qint64 interval = 0;  // 0 for one-shot
    // Set by cancel() or once a one-shot has fired; advance() drops cancelled entries when it
    // reaches them.
    bool cancelled = false;
};

namespace {

class VirtualTimer final : public Timer {
public:
    explicit VirtualTimer(std::shared_ptr<VirtualClock::Entry> entry) : entry_(std::move(entry)) {}
    ~VirtualTimer() override { cancel(); }
    void cancel() override {
        entry_->cancelled = true;
        // Dropping the callback releases whatever it captured right away, although the entry stays
        // queued until advance() reaches its due time.
        entry_->callback = nullptr;
    }
    bool pending() const override { return !entry_->cancelled; }

private:
    std::shared_ptr<VirtualClock::Entry> entry_;
};

}  // namespace

// The queue is held through a shared_ptr so that advance() can keep a local reference to it while
// callbacks run.
VirtualClock::VirtualClock(QDateTime start)
    : nowMs_(start.toMSecsSinceEpoch()),
      queue_(
          std::make_shared<std::multimap<std::pair<qint64, quint64>, std::shared_ptr<Entry>>>()) {}

VirtualClock::~VirtualClock() = default;

QDateTime VirtualClock::now() const {
    // The wall offset shifts only what now() reports; due times stay on the nowMs_ timeline.
    return QDateTime::fromMSecsSinceEpoch(nowMs_ + wallOffsetMs_, Qt::UTC);
}

std::unique_ptr<Timer> VirtualClock::schedule(Duration delay, Duration interval,
                                              std::function<void()> callback) {
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move(callback);
    entry->interval = std::max<qint64>(interval.count(), 0);
    // A negative delay clamps to 0, so the entry is due at the current time and fires on the next
    // advance(0ms).
    const qint64 due = nowMs_ + std::max<qint64>(delay.count(), 0);
    // The sequence number breaks ties: two entries due at the same millisecond fire in the order
    // they were scheduled.
    queue_->emplace(std::make_pair(due, nextSeq_++), entry);
    return std::make_unique<VirtualTimer>(entry);
}

std::unique_ptr<Timer> VirtualClock::singleShot(Duration delay, std::function<void()> callback) {
    return schedule(delay, Duration(0), std::move(callback));
}

std::unique_ptr<Timer> VirtualClock::periodic(Duration interval, std::function<void()> callback) {
    // A zero interval would fire forever within one advance().
    const Duration step = std::max(interval, Duration(1));
    // The first firing comes one step after now; periodic(0ms) at now 1000 fires at 1001, 1002,
    // and so on.
    return schedule(step, step, std::move(callback));
}

void VirtualClock::advance(Duration by) {
    // The target is fixed from the time on entry, and a negative `by` clamps to 0.
    const qint64 until = nowMs_ + std::max<qint64>(by.count(), 0);
    auto queue = queue_;  // callbacks may destroy the clock's owner, not the queue
    while (!queue->empty()) {
        auto it = queue->begin();
        // The map is ordered by (due, sequence), so begin() is always the earliest entry; the loop
        // stops at the first entry due after the target.
        if (it->first.first > until) {
            break;
        }
        const qint64 due = it->first.first;
        auto entry = it->second;
        // Each entry is erased before its callback runs, and the loop reads begin() afresh every
        // time, so entries that callbacks schedule at or before `until` also fire.
        queue->erase(it);
        if (entry->cancelled) {
            continue;
        }
        // Time moves to each entry's due time before its callback runs. From 1000, advance(500ms)
        // with an entry due at 1200 makes now() read 1200 inside that callback.
        nowMs_ = std::max(nowMs_, due);
        if (entry->interval > 0) {
            // A periodic entry is requeued from its due time, not from now, so it does not drift
            // (due 1200, interval 100, next 1300). Requeuing before the call lets the callback
            // cancel it.
            queue->emplace(std::make_pair(due + entry->interval, nextSeq_++), entry);
        } else {
            entry->cancelled = true;  // no longer pending
        }
        // The copy keeps the function alive if the callback cancels its own timer, which clears
        // entry->callback.
        auto callback = entry->callback;
        if (callback) {
            callback();
        }
    }
    // Time reaches the target even when nothing was due.
    nowMs_ = std::max(nowMs_, until);
}

void VirtualClock::setNow(const QDateTime& now) {
    // The offset is measured against the queue's timeline, so later advances move now() and the
    // timers together and nothing fires here.
    wallOffsetMs_ = now.toMSecsSinceEpoch() - nowMs_;
}

std::size_t VirtualClock::pendingCount() const {
    std::size_t n = 0;
    // Fired one-shots are already erased; entries that were cancelled but are still queued are not
    // counted.
    for (const auto& [key, entry] : *queue_) {
        if (!entry->cancelled) {
            ++n;
        }
    }
    return n;
}

}  // namespace nolvara
