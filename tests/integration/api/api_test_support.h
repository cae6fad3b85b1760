#pragma once

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "api/http_api.h"
#include "base/lang.h"
#include "support/devserver.h"

namespace nolvara::testing {

namespace detail {
template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error,
                         bool* done) {
    try {
        result->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
QCoro::Task<void> settle(QCoro::Task<void> task, std::exception_ptr* error, bool* done);
void spinUntil(const bool& done);
}  // namespace detail

// Runs a task to its end on the test's event loop, failures included (QCoro::waitFor of this
// QCoro version never returns from a task that throws).
template <typename T>
T run(QCoro::Task<T> task) {
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        auto settled = detail::settle(std::move(task), &error, &done);
        detail::spinUntil(done);
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        std::optional<T> result;
        auto settled = detail::settle<T>(std::move(task), &result, &error, &done);
        detail::spinUntil(done);
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }
}

// The ApiException a task fails with; a test failure when it succeeds or fails otherwise.
template <typename T>
ApiException failure(QCoro::Task<T> task) {
    try {
        run(std::move(task));
        ADD_FAILURE() << "the operation succeeded";
    } catch (const ApiException& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an ApiException: " << e.what();
    }
    return ApiException(-1, QStringLiteral("none"), {});
}

struct ClientSetup {
    std::optional<QUrl> base;    // default: the simulator's direct URL
    bool cdn = true;             // with the sealed route
    std::optional<QString> pin;  // default: the simulator's pin
    HttpApiLimits limits = testLimits();

    ClientSetup& at(QUrl url) {
        base = std::move(url);
        return *this;
    }
    ClientSetup& withoutCdn() {
        cdn = false;
        return *this;
    }
    ClientSetup& pinned(QString value) {
        pin = std::move(value);
        return *this;
    }

    static HttpApiLimits testLimits();
};

// A client of `server` that trusts its CDN certificate.
[[nodiscard]] std::unique_ptr<HttpApi> makeClient(const DevServer& server, ClientSetup setup = {});

// The simulator's URL with its host replaced (e.g. "localhost" or a name that does not resolve).
[[nodiscard]] QUrl withHost(QUrl url, const QString& host);

// Sets the current language for one scope.
class LangScope {
public:
    explicit LangScope(Lang lang);
    ~LangScope();
    LangScope(const LangScope&) = delete;
    LangScope& operator=(const LangScope&) = delete;

private:
    Lang saved_;
};

// One simulator for a whole suite, reset before each test, with a signed-in device.
class ApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static DevServer& server() { return *server_; }
    // Requests that reached a route ("direct", "cdn").
    static std::size_t count(const char* route) { return server().requests(route).size(); }

    QString token;

private:
    static DevServer* server_;
};

}  // namespace nolvara::testing
