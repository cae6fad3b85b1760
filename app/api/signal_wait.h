#pragma once

#include <QCoroTask>
#include <QObject>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace nolvara {

// Suspends a coroutine until a condition over some objects' state holds, re-checked whenever one
// of the watched signals fires, or until a time limit on the Clock runs out. The condition is
// about state, not events, so a signal that fired while nobody waited is never lost.
// Resumption is queued to the event loop, never run inside a signal emission.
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

    // True when `ready` holds, false when `limit` ran out first (no limit: waits indefinitely).
    [[nodiscard]] QCoro::Task<bool> until(std::function<bool()> ready,
                                          std::optional<Duration> limit);

private:
    struct Suspend {
        SignalWait* wait;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { wait->waiter_ = handle; }
        void await_resume() const noexcept {}
    };

    Clock& clock_;
    std::unique_ptr<QObject> context_;
    std::vector<QMetaObject::Connection> connections_;
    std::coroutine_handle<> waiter_;
    bool timedOut_ = false;
};

}  // namespace nolvara
