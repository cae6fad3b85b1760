#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "base/async.h"
#include "base/errors.h"

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace nolvara::fakes {

// The outcome of a task run detached on the event loop.
template <typename T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::optional<QString> error;
};

template <typename T>
std::shared_ptr<Outcome<T>> launch(QCoro::Task<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    startDetached([](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> out) -> QCoro::Task<void> {
        try {
            out->value = co_await std::move(t);
        } catch (const std::exception& e) {
            out->error = kindName(e) + QStringLiteral(": ") + describe(e);
        }
        out->done = true;
    }(std::move(task), outcome));
    return outcome;
}

inline std::shared_ptr<Outcome<bool>> launch(QCoro::Task<void> task) {
    return launch([](QCoro::Task<void> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    }(std::move(task)));
}

// Runs the event loop until `condition` holds. Real processes and sockets need real events; the
// guard only keeps a broken test from hanging and is not a measured limit.
inline bool pumpUntil(const std::function<bool()>& condition) {
    QElapsedTimer guard;
    guard.start();
    while (!condition()) {
        if (guard.elapsed() > 30000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
}

}  // namespace nolvara::fakes
