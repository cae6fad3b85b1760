#pragma once

// A one-shot flag that coroutines of the engine and the probes park on, with an optional limit
// measured on the injected Clock. Internal to app/vpn.

#include <QCoroTask>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace nolvara::detail {

class Flag final {
public:
    Flag() = default;
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    [[nodiscard]] bool isSet() const { return set_; }
    // Sets the flag and resumes every waiter, in the order they arrived. Setting twice is a no-op.
    void set();

    struct Waiter {
        std::coroutine_handle<> handle;
        bool resumed = false;
        void resume();
    };
    void add(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }

private:
    bool set_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Completes with true once `flag` is set, or with false when `limit` passes first. Without a
// limit it waits as long as it takes. A waiter that timed out leaves nothing behind but a small
// record in the flag, so a flag that is never set leaks no coroutine frame.
[[nodiscard]] QCoro::Task<bool> waitFor(std::shared_ptr<Flag> flag, Clock& clock,
                                        std::optional<Duration> limit);

}  // namespace nolvara::detail
