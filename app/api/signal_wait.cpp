#include "api/signal_wait.h"

#include <utility>

namespace nolvara {

SignalWait::SignalWait(Clock& clock) : clock_(clock), context_(std::make_unique<QObject>()) {}

SignalWait::~SignalWait() {
    for (const auto& connection : connections_) {
        QObject::disconnect(connection);
    }
}

void SignalWait::wake() {
    // The condition is about state, so one queued check serves any number of wakes before it
    // runs (a TLS socket signals readyRead for every few KiB it decrypts).
    if (checkQueued_) {
        return;
    }
    checkQueued_ = true;
    // Queued on our own context: a check still queued when this object goes away is dropped
    // with the context.
    QMetaObject::invokeMethod(
        context_.get(),
        [this] {
            checkQueued_ = false;
            check();
        },
        Qt::QueuedConnection);
}

void SignalWait::check() {
    if (!waiter_ || !ready_) {
        return;
    }
    try {
        satisfied_ = (*ready_)();
    } catch (...) {
        error_ = std::current_exception();
    }
    if (satisfied_ || timedOut_ || error_) {
        timer_.reset();
        std::exchange(waiter_, {}).resume();
    }
}

bool SignalWait::Until::await_ready() {
    wait_.timedOut_ = false;
    wait_.error_ = nullptr;
    wait_.satisfied_ = ready_();
    return wait_.satisfied_;
}

void SignalWait::Until::await_suspend(std::coroutine_handle<> handle) {
    wait_.ready_ = &ready_;
    wait_.waiter_ = handle;
    if (limit_) {
        SignalWait* wait = &wait_;
        wait_.timer_ = wait_.clock_.singleShot(*limit_, [wait] {
            wait->timedOut_ = true;
            wait->wake();
        });
    }
}

bool SignalWait::Until::await_resume() {
    wait_.ready_ = nullptr;
    wait_.timer_.reset();
    if (auto error = std::exchange(wait_.error_, nullptr)) {
        std::rethrow_exception(error);
    }
    return wait_.satisfied_;
}

}  // namespace nolvara
