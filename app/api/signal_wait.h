#pragma once

#include <QObject>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace nolvara {

// Suspends a coroutine until a condition over some objects' state holds, re-checked whenever one
// of the watched signals fires, or until a time limit on the Clock runs out. The condition is
// about state, not events, so a signal that fired while nobody waited is never lost. The
// coroutine is resumed from the event loop, never inside a signal emission.
//
//   SignalWait wait(clock);
//   wait.wakeOn(reply, &QNetworkReply::finished);
//   const auto finished = [reply] { return reply->isFinished(); };
//   if (!co_await wait.until(finished, 20s)) { ... timed out ... }
//
// Keep the condition a named object: g++ 12 destroys lambda temporaries of a co_await
// expression twice.
class SignalWait final {
public:
    explicit SignalWait(Clock& clock);
    ~SignalWait();
    Q_DISABLE_COPY_MOVE(SignalWait)

    template <typename Sender, typename Signal>
    void wakeOn(const Sender* sender, Signal signal) {
        connections_.push_back(
            QObject::connect(sender, signal, context_.get(), [this] { wake(); }));
    }

    // Re-checks the condition soon (for callbacks that are not signals).
    void wake();

    // Awaitable: true when the condition holds, false when the limit ran out first. A condition
    // that throws ends the wait with that exception.
    class Until {
    public:
        Until(SignalWait& wait, std::function<bool()> ready, std::optional<Duration> limit)
            : wait_(wait), ready_(std::move(ready)), limit_(limit) {}
        bool await_ready();
        void await_suspend(std::coroutine_handle<> handle);
        bool await_resume();

    private:
        SignalWait& wait_;
        std::function<bool()> ready_;
        std::optional<Duration> limit_;
    };

    // `ready` must outlive the wait (a named local of the waiting coroutine).
    template <typename Ready>
    [[nodiscard]] Until until(Ready& ready, std::optional<Duration> limit) {
        return Until(*this, std::function<bool()>(std::ref(ready)), limit);
    }

private:
    void check();

    Clock& clock_;
    std::unique_ptr<QObject> context_;
    std::vector<QMetaObject::Connection> connections_;
    std::function<bool()>* ready_ = nullptr;
    std::coroutine_handle<> waiter_;
    std::unique_ptr<Timer> timer_;
    bool checkQueued_ = false;
    bool timedOut_ = false;
    bool satisfied_ = false;
    std::exception_ptr error_;
};

}  // namespace nolvara
