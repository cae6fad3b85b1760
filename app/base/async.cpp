/*
 * Runs a detached task so that any exception it raises goes to a handler; the default handler logs
 * it as a warning.
 */
#include "base/async.h"

#include <QDebug>

namespace nolvara {

void defaultDetachedErrorHandler(std::exception_ptr error) {
    qWarning().noquote() << "background task failed:" << kindName(error) << describe(error);
}

namespace detail {

QCoro::Task<void> runDetached(QCoro::Task<void> task, ErrorHandler onError) {
    try {
        co_await std::move(task);
    } catch (...) {
        // With an empty handler, the failure is dropped without a trace.
        if (onError) {
            onError(std::current_exception());
        }
    }
}

}  // namespace detail
}  // namespace nolvara
