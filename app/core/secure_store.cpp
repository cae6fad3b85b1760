#include "core/secure_store.h"

#include "base/async.h"

namespace nolvara {

PlatformStoreException::PlatformStoreException(QString message) : Error(std::move(message)) {}

QString PlatformStoreException::kind() const {
    return QStringLiteral("PlatformStoreException");
}

namespace {

// One chain per process: every SecureStore queues behind the same tail.
struct Chain {
    Shared<void> tail;  // invalid = an operation that has already completed
    bool unavailable = false;
};

Chain& chain() {
    static Chain shared;
    return shared;
}

// Keeps the platform store alive for as long as its call runs, even when the caller has given
// up on it after a time-out and the SecureStore is gone.
template <typename T>
QCoro::Task<T> keepAlive(std::shared_ptr<PlatformStore> /*store*/, QCoro::Task<T> call) {
    co_return co_await std::move(call);
}

// g++ 12 mishandles some co_await operands (temporaries destroyed twice, discarded non-trivial
// results), so the coroutines below await named objects and only take results they use.

template <typename T>
QCoro::Task<T> runAfter(Shared<void> previous, Clock& clock, Duration timeout,
                        std::function<QCoro::Task<T>()> operation) {
    if (previous.valid()) {
        auto turn = previous.whenDone();  // successful or not
        co_await turn;
    }
    auto bounded = withTimeout(clock, timeout, operation());
    co_return co_await std::move(bounded);
}

// Completes with `operation`, successful or not, so a failure never breaks the chain.
template <typename T>
QCoro::Task<void> settle(Shared<T> operation) {
    auto done = operation.whenDone();
    co_await done;
}

}  // namespace

SecureStore::SecureStore(Clock& clock, std::shared_ptr<PlatformStore> platform,
                         Duration readTimeout)
    : clock_(clock), platform_(std::move(platform)), readTimeout_(readTimeout) {}

template <typename T>
QCoro::Task<T> SecureStore::_serial(Clock& clock, std::function<QCoro::Task<T>()> operation,
                                    Duration timeout) {
    // Tasks start eagerly: the chain is extended before the caller's first suspension, so
    // operations take effect in the order they were requested.
    Shared<void> previous = chain().tail;
    auto current = Shared<T>::run(runAfter<T>(previous, clock, timeout, std::move(operation)));
    chain().tail = Shared<void>::run(settle(current));
    co_return co_await current;  // the caller takes the result
}

QCoro::Task<std::optional<QString>> SecureStore::read(QString key) {
    if (chain().unavailable) {
        co_return std::nullopt;
    }
    // Copies, so that a store destroyed while this read waits is not touched afterwards.
    Clock& clock = clock_;
    const std::shared_ptr<PlatformStore> platform = platform_;
    std::function<QCoro::Task<std::optional<QString>>()> readKey = [platform, key] {
        return keepAlive(platform, platform->read(key));
    };
    auto reading = _serial(clock, std::move(readKey), readTimeout_);
    try {
        co_return co_await std::move(reading);
    } catch (const TimeoutException&) {
        // A store that hangs once is not asked again until restart.
        chain().unavailable = true;
        co_return std::nullopt;
    } catch (const PlatformStoreException&) {
        // Present but unreadable: wipe it below (no co_await inside a handler).
    }
    std::function<QCoro::Task<void>()> wipe = [platform] {
        return keepAlive(platform, platform->deleteAll());
    };
    auto wiping = _serial(clock, std::move(wipe));
    try {
        co_await std::move(wiping);
    } catch (...) {
        chain().unavailable = true;
    }
    co_return std::nullopt;
}

QCoro::Task<void> SecureStore::write(QString key, QString value) {
    return _serial<void>(clock_,
                         [platform = platform_, key = std::move(key), value = std::move(value)] {
                             return keepAlive(platform, platform->write(key, value));
                         });
}

QCoro::Task<void> SecureStore::deleteKey(QString key) {
    return _serial<void>(clock_, [platform = platform_, key = std::move(key)] {
        return keepAlive(platform, platform->deleteKey(key));
    });
}

bool SecureStore::unavailable() {
    return chain().unavailable;
}

void SecureStore::resetSharedStateForTesting() {
    chain() = Chain{};
}

}  // namespace nolvara
