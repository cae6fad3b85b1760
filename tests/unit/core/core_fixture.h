/*
 * Builds an AppController over scripted fakes for each test and offers helpers that drive its
 * coroutines under a virtual clock. A test seeds platform values with signedInWith, then calls
 * make or started to build the controller. The fixture keeps raw pointers to the fakes, which the
 * controller now owns. The run, failureOf, valueOf and result helpers start a task, advance
 * virtual time and read its outcome back. fresh rebuilds everything so one test can loop over
 * table rows, and the small query helpers read state, log lines and recorded events.
 */
#pragma once

// A controller wired to the scripted fakes in virtual time.

#include <gtest/gtest.h>

#include "base/async.h"
#include "core/app_controller.h"
#include "support/core_fakes.h"

namespace nolvara::testing_fakes {

class ControllerFixture : public ::testing::Test {
protected:
    // Passed to the AppLog, the SecureStore and the controller built in make; run moves it
    // forward.
    VirtualClock clock;
    // A shared pointer, so values seeded before make are what the new SecureStore reads; fresh
    // swaps in an empty store.
    std::shared_ptr<MemoryPlatformStore> platform = std::make_shared<MemoryPlatformStore>();
    FakeSystem system;
    // Raw views into fakes the controller owns; they are set only in make and dangle once app is
    // reset, until make runs again.
    ScriptedEngine* engine = nullptr;
    RecordingKillSwitch* firewall = nullptr;
    ScriptedApi* api = nullptr;
    AppLog* log = nullptr;
    std::unique_ptr<AppController> app;
    std::vector<AppEvent> events;
    int notifications = 0;
    bool firewallSupported = true;  // the kill switch of the next make()

    void SetUp() override {
        // Reset both before and after each test so SecureStore shared state never carries between
        // tests.
        SecureStore::resetSharedStateForTesting();
        setCurrentLang(Lang::en);
    }

    void TearDown() override {
        // The controller, and with it every fake it owns, is destroyed before the shared store
        // state is reset.
        app.reset();
        SecureStore::resetSharedStateForTesting();
        setCurrentLang(Lang::ru);
    }

    // Seeds the keys a signed-in start reads; the token "tok" is what later API calls are expected
    // to carry.
    void signedInWith(const VpnConfig& config) {
        platform->values[QStringLiteral("device_token")] = QStringLiteral("tok");
        platform->values[QStringLiteral("device_id")] = QStringLiteral("dev1");
        platform->values[QStringLiteral("config")] = QString::fromUtf8(config.rawText());
        platform->values[QStringLiteral("language")] = QStringLiteral("en");
    }

    // The raw pointers are taken before the unique_ptrs move into Collaborators; after that the
    // controller alone owns the fakes.
    void make(bool demo = false) {
        auto e = std::make_unique<ScriptedEngine>();
        auto f = std::make_unique<RecordingKillSwitch>(firewallSupported);
        auto a = std::make_unique<ScriptedApi>();
        auto l = std::make_unique<AppLog>(clock, 1000);
        engine = e.get();
        firewall = f.get();
        api = a.get();
        log = l.get();
        // By default every config request yields no config; a test can replace onConfig after
        // make.
        api->onConfig = [](QString,
                           std::optional<QString>) -> QCoro::Task<std::optional<VpnConfig>> {
            co_return std::nullopt;
        };
        AppController::Collaborators c;
        c.api = std::move(a);
        c.store = std::make_unique<SecureStore>(clock, platform);
        c.engine = std::move(e);
        c.firewall = std::move(f);
        c.system = system.services();
        c.log = std::move(l);
        c.demo = demo;
        c.xhttpServer = XhttpServer{QStringLiteral("cdn.test"), 443, std::nullopt};
        c.apiBaseUrl = QStringLiteral("https://api.test:8443");
        app = std::make_unique<AppController>(clock, std::move(c));
        // Counts every changed signal and records each appEvent in order, for countEvents.
        QObject::connect(app.get(), &AppController::changed, [this] { ++notifications; });
        QObject::connect(app.get(), &AppController::appEvent,
                         [this](AppEvent ev) { events.push_back(ev); });
    }

    // Runs `task` as far as virtual time `by` allows.
    template <typename T>
    Shared<T> run(QCoro::Task<T> task, Duration by = Duration::zero()) {
        // The task starts here, then the clock moves by `by`, so only waits that end within that
        // span can complete before return.
        auto shared = Shared<T>::run(std::move(task));
        clock.advance(by);
        return shared;
    }

    // The outcome of a finished shared task: its error, if any, as a pointer.
    template <typename T>
    static std::exception_ptr failureOf(const Shared<T>& shared) {
        std::exception_ptr error;
        // Relies on the task being done, so this throwaway coroutine runs to its end and sets
        // `error` before the return below.
        [](Shared<T> s, std::exception_ptr& e) -> QCoro::Task<void> {
            try {
                co_await s.whenDone();
                if constexpr (std::is_void_v<T>) {
                    co_await s;
                } else {
                    // Awaiting the value is what rethrows a stored exception into the catch.
                    const T value = co_await s;
                    Q_UNUSED(value);
                }
            } catch (...) {
                e = std::current_exception();
            }
        }(shared, error);
        return error;
    }

    // The value of a finished shared task; its error is raised.
    template <typename T>
    static T valueOf(const Shared<T>& shared) {
        // An unfinished task fails the test and throws instead of reading an absent result.
        if (!shared.done()) {
            ADD_FAILURE() << "task did not finish";
            throw std::logic_error("task did not finish");
        }
        if (const auto error = failureOf(shared)) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            std::optional<T> value;
            // As in failureOf, the task is done, so `value` is filled before it is dereferenced.
            [](Shared<T> s, std::optional<T>& v) -> QCoro::Task<void> {
                auto got = co_await s;
                v.emplace(std::move(got));
            }(shared, value);
            return std::move(*value);
        }
    }

    // Runs `task` to its end (it must not wait for anything the test holds) and yields its
    // result.
    template <typename T>
    T result(QCoro::Task<T> task) {
        // No virtual time passes, so a task waiting on a timer is reported as unfinished by
        // valueOf.
        return valueOf(run(std::move(task)));
    }

    // A new controller world for the next row of a table.
    void fresh() {
        // TearDown then SetUp reset the controller, language and store state; the platform store,
        // system fake and events are replaced too, so no row inherits seeded values.
        TearDown();
        SetUp();
        platform = std::make_shared<MemoryPlatformStore>();
        system = FakeSystem{};
        events.clear();
    }

    void finish(QCoro::Task<void> task) { result(std::move(task)); }

    void started(bool demo = false) {
        make(demo);
        finish(app->init());
    }

    // Signed in with one node and connected through it.
    void connected() {
        signedInWith(makeConfig({QStringLiteral("n1.test")}));
        started();
        finish(app->connect());
        // An ASSERT here returns only from this helper; the calling test goes on with the failure
        // recorded.
        ASSERT_EQ(st().status, VpnStatus::connected);
    }

    [[nodiscard]] const AppController::State& st() const { return app->state(); }

    [[nodiscard]] bool logged(const QString& line) const {
        // Suffix match, so a test names only the end of a line and ignores whatever precedes the
        // message.
        for (const auto& l : log->lines()) {
            if (l.endsWith(line)) {
                return true;
            }
        }
        return false;
    }

    // For {"down tok", "downX", "up tok"} and prefix "down" this returns 2.
    [[nodiscard]] static int count(const QStringList& calls, const QString& prefix) {
        int n = 0;
        for (const auto& c : calls) {
            n += c.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

    [[nodiscard]] int countEvents(AppEvent wanted) const {
        return static_cast<int>(std::count(events.begin(), events.end(), wanted));
    }
};

}  // namespace nolvara::testing_fakes
