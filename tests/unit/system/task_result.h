#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <memory>
#include <optional>

#include "base/async.h"

// Runs a task without waiting and keeps its result for the test to look at.
namespace nolvara::test_support {

template <typename T>
using TaskResult = std::shared_ptr<std::optional<T>>;

namespace detail {
template <typename T>
QCoro::Task<void> store(QCoro::Task<T> task, TaskResult<T> out) {
    out->emplace(co_await std::move(task));
}
}  // namespace detail

template <typename T>
TaskResult<T> start(QCoro::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    startDetached(detail::store(std::move(task), out));
    return out;
}

// Processes events until `done` holds (real processes and sockets answer through the loop). The
// guard only keeps a broken test from hanging; nothing here measures time.
template <typename Done>
void pumpUntil(Done done) {
    QElapsedTimer guard;
    guard.start();
    while (!done() && guard.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
}

// Child processes of this test program that have not been reaped yet (Linux).
inline int childProcesses() {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + QStringLiteral("/children")));
        const QByteArray pids = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        for (const QByteArray& pid : pids.split(' ')) {
            count += pid.trimmed().isEmpty() ? 0 : 1;
        }
    }
    return count;
}

// Waits for work started without a handle to end: every child process reaped (whoever waited
// for it has resumed), then the objects it left for deletion deleted.
inline void settleDetachedProcesses() {
    pumpUntil([] { return childProcesses() == 0; });
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Starts the task and processes events until it has finished.
template <typename T>
std::optional<T> await(QCoro::Task<T> task) {
    auto result = start(std::move(task));
    pumpUntil([&] { return result->has_value(); });
    return *result;
}

// The task's result once it has finished; a test failure (and a default value) if it never does.
template <typename T>
T finish(QCoro::Task<T> task) {
    auto result = await(std::move(task));
    if (!result) {
        ADD_FAILURE() << "the task did not finish";
        return T{};
    }
    return std::move(*result);
}

}  // namespace nolvara::test_support
