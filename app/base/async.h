#pragma once

#include <QCoroTask>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"

namespace nolvara {

using ErrorHandler = std::function<void(std::exception_ptr)>;

// The handler that startDetached uses when the caller names none: a qWarning line.
void defaultDetachedErrorHandler(std::exception_ptr error);

namespace detail {
QCoro::Task<void> runDetached(QCoro::Task<void> task, ErrorHandler onError);

template <typename T>
QCoro::Task<void> discardResult(QCoro::Task<T> task) {
    co_await std::move(task);
}
}  // namespace detail

// Starts `task` without waiting for it. Its failure goes to `onError` (never lost silently).
// Tasks start eagerly, so work up to the first suspension has run when this returns.
template <typename T>
void startDetached(QCoro::Task<T> task, ErrorHandler onError = defaultDetachedErrorHandler) {
    if constexpr (std::is_void_v<T>) {
        (void)detail::runDetached(std::move(task), std::move(onError));
    } else {
        (void)detail::runDetached(detail::discardResult(std::move(task)), std::move(onError));
    }
}

// A result that several coroutines may await; each gets a copy of the value or the error.
// Awaiters that arrive after completion resume at once; earlier ones are resumed, in the order
// they arrived, by whoever completes it.
template <typename T>
class Shared {
    struct State {
        bool done = false;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;

        void finish() {
            done = true;
            auto waiters = std::exchange(this->waiters, {});
            for (auto handle : waiters) {
                handle.resume();
            }
        }
    };

public:
    Shared() = default;

    // Runs `task` and shares its outcome.
    static Shared run(QCoro::Task<T> task) {
        Shared shared;
        shared.state_ = std::make_shared<State>();
        (void)watch(std::move(task), shared.state_);
        return shared;
    }

    [[nodiscard]] bool valid() const { return state_ != nullptr; }
    [[nodiscard]] bool done() const { return state_ && state_->done; }

    // Resumes once the outcome is known, without taking it.
    auto whenDone() const {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{state_};
    }

    auto operator co_await() const {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            T await_resume() const {
                if (state->error) {
                    std::rethrow_exception(state->error);
                }
                if constexpr (!std::is_void_v<T>) {
                    return *state->value;
                }
            }
        };
        return Awaiter{state_};
    }

private:
    std::shared_ptr<State> state_;

    static QCoro::Task<void> watch(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                state->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finish();
    }
};

namespace detail {
template <typename T, typename Race>
QCoro::Task<void> resumeWhenDone(Shared<T> shared, std::shared_ptr<Race> race) {
    // Not `co_await shared`: g++ 12 corrupts this frame when the discarded result of that
    // expression has a non-trivial type.
    co_await shared.whenDone();
    if (auto h = std::exchange(race->waiter, {})) {
        h.resume();
    }
}
}  // namespace detail

// Waits at most `limit` for `task`: yields its result, or raises TimeoutException when the time
// runs out first. The task itself is not stopped; it goes on and its late outcome is dropped.
template <typename T>
QCoro::Task<T> withTimeout(Clock& clock, Duration limit, QCoro::Task<T> task,
                           QString message = {}) {
    auto shared = Shared<T>::run(std::move(task));
    if (!shared.done()) {
        struct Race {
            std::coroutine_handle<> waiter;
            bool timedOut = false;
        };
        auto race = std::make_shared<Race>();
        auto timer = clock.singleShot(limit, [race] {
            race->timedOut = true;
            if (auto h = std::exchange(race->waiter, {})) {
                h.resume();
            }
        });
        (void)detail::resumeWhenDone(shared, race);
        struct Suspend {
            std::shared_ptr<Race> race;
            Shared<T> shared;
            bool await_ready() const noexcept { return race->timedOut || shared.done(); }
            void await_suspend(std::coroutine_handle<> h) { race->waiter = h; }
            void await_resume() const noexcept {}
        };
        // Named, not a braced temporary: g++ 12 destroys a braced co_await operand twice.
        Suspend suspend{race, shared};
        co_await suspend;
        if (!shared.done()) {
            throw TimeoutException(std::move(message));
        }
    }
    co_return co_await shared;
}

}  // namespace nolvara
