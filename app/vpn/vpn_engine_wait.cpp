#include "vpn/vpn_engine_wait.h"

#include <utility>

namespace nolvara::detail {

void Flag::Waiter::resume() {
    if (!std::exchange(resumed, true) && handle) {
        handle.resume();
    }
}

void Flag::set() {
    if (std::exchange(set_, true)) {
        return;
    }
    // A resumed waiter may add new waiters or drop the flag's owner; work on a copy.
    auto waiters = std::exchange(waiters_, {});
    for (const auto& waiter : waiters) {
        waiter->resume();
    }
}

namespace {

// Holds a plain pointer on purpose: g++ 12 may destroy a braced awaiter temporary of a co_await
// twice, which a shared_ptr member does not survive. The frame's own copy keeps the waiter alive.
struct Park {
    Flag::Waiter* waiter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { waiter->handle = handle; }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<bool> waitFor(std::shared_ptr<Flag> flag, Clock& clock, std::optional<Duration> limit) {
    if (flag->isSet()) {
        co_return true;
    }
    auto waiter = std::make_shared<Flag::Waiter>();
    flag->add(waiter);
    std::unique_ptr<Timer> timer;
    if (limit) {
        timer = clock.singleShot(*limit, [waiter] { waiter->resume(); });
    }
    co_await Park{waiter.get()};
    timer.reset();
    co_return flag->isSet();
}

}  // namespace nolvara::detail
