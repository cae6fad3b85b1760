#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/async.h"
#include "base/errors.h"

namespace nolvara::testsupport {

// What a task came to, observed without awaiting it: whether it has finished, its value, and
// the kind name of its error ("" when none).
template <typename T>
struct Outcome {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    QString error;
};

template <typename T>
std::shared_ptr<Outcome<T>> observe(QCoro::Task<T> task) {
    auto out = std::make_shared<Outcome<T>>();
    startDetached([](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                o->value = true;
            } else {
                o->value.emplace(co_await std::move(t));
            }
        } catch (const std::exception& e) {
            o->error = kindName(e);
        }
        o->done = true;
    }(std::move(task), out));
    return out;
}

}  // namespace nolvara::testsupport
