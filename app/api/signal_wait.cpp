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
    // Queued on our own context: a wake that is still queued when this object goes away is
    // dropped with the context.
    QMetaObject::invokeMethod(
        context_.get(),
        [this] {
            if (auto handle = std::exchange(waiter_, {})) {
                handle.resume();
            }
        },
        Qt::QueuedConnection);
}

QCoro::Task<bool> SignalWait::until(std::function<bool()> ready, std::optional<Duration> limit) {
    if (ready()) {
        co_return true;
    }
    timedOut_ = false;
    std::unique_ptr<Timer> timer;
    if (limit) {
        timer = clock_.singleShot(*limit, [this] {
            timedOut_ = true;
            wake();
        });
    }
    while (!ready()) {
        if (timedOut_) {
            co_return false;
        }
        co_await Suspend{this};
    }
    co_return true;
}

}  // namespace nolvara
