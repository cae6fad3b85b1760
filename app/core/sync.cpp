// Keeping in step with the control server: settings, account, sign-in, country and route.

#include "core/app_controller.h"
#include "system/codes.h"
#include "system/system_commands.h"

namespace nolvara {

namespace {

// Bounds for one server request, each settings-store step, country detection and reading the
// hardware id, plus the delay before an account retry.
constexpr Duration kRequestLimit = std::chrono::seconds(110);
constexpr Duration kStoreStepLimit = std::chrono::seconds(15);
constexpr Duration kCountryLimit = std::chrono::seconds(15);
constexpr Duration kHwidLimit = std::chrono::seconds(15);
constexpr Duration kAccountRetry = std::chrono::seconds(10);

// The control server's refusal that `failure` holds, or none for any other error.
std::optional<ApiException> apiExceptionOf(std::exception_ptr failure) {
    // Rethrows only to test the dynamic type, and returns a copy of the refusal.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

QString removedText() {
    return tx("Это устройство отключено от аккаунта. Войдите снова по коду активации.",
              "This device was removed from the account. Sign in again with an activation code.");
}

}  // namespace

DeviceLimitReached::DeviceLimitReached(QString message, QList<DeviceInfo> devices)
    : Error(std::move(message)), devices_(std::move(devices)) {}

QString DeviceLimitReached::kind() const {
    return QStringLiteral("DeviceLimitReached");
}

StateException::StateException(QString message) : Error(std::move(message)) {}

QString StateException::kind() const {
    return QStringLiteral("StateException");
}

// An empty override means automatic, which yields the detected country. "-" means explicitly no
// country. Any other value wins over detection: an override of "DE" yields "DE" whatever was
// detected.
std::optional<QString> AppController::country() const {
    if (state_.countryOverride.isEmpty()) {
        return state_.detectedCountry;
    }
    if (state_.countryOverride == QStringLiteral("-")) {
        return std::nullopt;
    }
    return state_.countryOverride;
}

void AppController::_startRefresh() {
    // Assigning the timer replaces any earlier one. Each tick starts a detached refresh.
    refreshTimer_ = clock_.periodic(kRefreshPeriod, [this] { _detach(refresh()); });
}

// A missing detector or a failed detection both leave detectedCountry empty. The result is applied
// to the API right away, including when it arrives after refresh has stopped waiting for it.
QCoro::Task<void> AppController::_detectCountry() {
    std::optional<QString> detected;
    if (system_.detectCountry) {
        try {
            detected = co_await system_.detectCountry();
        } catch (...) {
            detected.reset();
        }
    }
    state_.detectedCountry = detected;
    _applyApiSettings();
}

void AppController::_applyApiSettings() {
    const auto code = country();
    api_->setCountry(code);
    if (const auto current = profile()) {
        api_->setPreferredPath(current->apiPath);
    } else {
        // Without a profile, only "CN" selects the cdn path. Every other code, and no country at
        // all, selects direct.
        api_->setPreferredPath(code == QStringLiteral("CN") ? ApiPath::cdn : ApiPath::direct);
    }
}

QCoro::Task<void> AppController::_rememberApiPath() {
    const QString active = apiPathName(api_->activePath());
    // The path is written only when it differs from the stored one, so a steady path costs no
    // write per refresh.
    if (co_await store_->read(QStringLiteral("api_path")) != active) {
        co_await _write(QStringLiteral("api_path"), active);
    }
}

QCoro::Task<bool> AppController::_handleAuth(ApiException error) {
    // Only 401 is handled: the sign-in is cleared and true tells the caller to stop. Any other
    // status returns false and changes nothing.
    if (error.statusCode() != 401) {
        co_return false;
    }
    co_await _clear();
    state_.lastError = removedText();
    notify();
    co_return true;
}

QCoro::Task<void> AppController::refresh() {
    // The token is captured so that later checks can detect a sign-out or a new sign-in that
    // happened during the awaits.
    const auto token = state_.deviceToken;
    if (!token) {
        co_return;
    }
    try {
        co_await withTimeout(clock_, kCountryLimit, _detectCountry());
    } catch (const TimeoutException&) {
        // The slow detection goes on and applies its result when it ends.
    }
    co_await _refreshSettings(*token);
    // A 401 forgot the sign-in (or a newer sign-in took over): this refresh is over.
    if (state_.deviceToken != token) {
        co_return;
    }
    // False means the sign-in was lost or replaced. A failed account load still returns true, so
    // the update check runs.
    if (!co_await _refreshAccount(*token)) {
        co_return;
    }
    // A failed update check is only logged and never makes the refresh fail.
    std::exception_ptr updateFailure;
    try {
        co_await withTimeout(clock_, kRequestLimit, checkUpdates());
    } catch (...) {
        updateFailure = std::current_exception();
    }
    if (updateFailure) {
        log_->add(QStringLiteral("проверка обновлений: ") + kindName(updateFailure) +
                  QStringLiteral(": ") + describe(updateFailure));
    }
    notify();
}

QCoro::Task<void> AppController::_refreshSettings(QString token) {
    auto& s = state_;
    std::exception_ptr failure;
    try {
        // Sending the current version lets the server answer with no body (absent) when nothing
        // changed.
        const std::optional<QString> version =
            s.config ? std::optional<QString>(s.config->version) : std::nullopt;
        auto answer = co_await withTimeout(clock_, kRequestLimit, api_->config(token, version));
        if (!answer) {
            log_->add(QStringLiteral("настройки: без изменений"));
        } else {
            log_->add(QStringLiteral("настройки: получены (") +
                      QString::number(answer->nodes.size()) + QStringLiteral(" серв.)"));
            s.config = *answer;
            // Kept in memory even when it cannot be stored; the refresh then counts as failed.
            co_await withTimeout(
                clock_, kStoreStepLimit,
                _write(QStringLiteral("config"), QString::fromUtf8(answer->rawText())));
            // A new config can bring a profile for the current country, which changes the
            // preferred API path.
            _applyApiSettings();
        }
        // These are cleared only after the config step succeeded. An exception thrown earlier
        // leaves them as they were.
        s.accessMessage.reset();
        s.serverUnreachable = false;
        // Stores the path and fallback IP that worked, each write bounded separately. A failure
        // here, like a failed config write, is classified below as an unreachable server.
        co_await withTimeout(clock_, kStoreStepLimit, _rememberApiPath());
        if (const auto ip = api_->fallbackIp()) {
            if (co_await store_->read(QStringLiteral("api_ip")) != *ip) {
                co_await withTimeout(clock_, kStoreStepLimit,
                                     _write(QStringLiteral("api_ip"), *ip));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    const std::optional<ApiException> apiError = apiExceptionOf(failure);
    if (apiError) {
        if (co_await _handleAuth(*apiError)) {
            co_return;
        }
        // These two refusals become an access message without marking the server unreachable.
        // Every other refusal and every non-API error sets serverUnreachable and is reported
        // through _failed.
        if (apiError->error() == QStringLiteral("subscription_expired") ||
            apiError->error() == QStringLiteral("account_suspended")) {
            s.accessMessage = apiError->message();
        } else {
            s.serverUnreachable = true;
            _failed(QStringLiteral("config"),
                    apiError->error() + QStringLiteral(": ") + apiError->message());
        }
    } else {
        s.serverUnreachable = true;
        _failed(QStringLiteral("config"),
                kindName(failure) + QStringLiteral(": ") + describe(failure));
    }
}

QCoro::Task<bool> AppController::_refreshAccount(QString token) {
    auto& s = state_;
    std::exception_ptr failure;
    try {
        auto answer = co_await withTimeout(clock_, kRequestLimit, api_->account(token));
        // An answer that arrives after the sign-in changed belongs to nobody and is dropped.
        if (s.deviceToken != token) {
            co_return false;
        }
        log_->add(QStringLiteral("аккаунт: ") + QString::number(answer.devices.size()) +
                  QStringLiteral(" устр."));
        s.account = std::move(answer);
        s.accountLoadFailed = false;
        accountRetryTimer_.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return true;
    }
    const std::optional<ApiException> apiError = apiExceptionOf(failure);
    if (apiError) {
        if (co_await _handleAuth(*apiError)) {
            co_return false;
        }
        if (s.deviceToken != token) {
            co_return false;
        }
        // Only the first failure in a row with status 0 schedules a retry 10 s later. Because
        // accountLoadFailed is already set on the next failures, at most one retry is pending
        // until a success clears the flag and the timer.
        if (apiError->statusCode() == 0 && !s.accountLoadFailed) {
            _replaceTimer(accountRetryTimer_,
                          clock_.singleShot(kAccountRetry, [this] { _detach(refresh()); }));
        }
        s.accountLoadFailed = true;
        _failed(QStringLiteral("account"),
                apiError->error() + QStringLiteral(": ") + apiError->message());
    } else {
        s.accountLoadFailed = true;
        _failed(QStringLiteral("account"),
                kindName(failure) + QStringLiteral(": ") + describe(failure));
    }
    co_return true;
}

QCoro::Task<void> AppController::setCountryOverride(QString code) {
    // Setting the same code again does nothing and writes nothing.
    if (code == state_.countryOverride) {
        co_return;
    }
    state_.countryOverride = code;
    co_await _write(QStringLiteral("country_override"), code);
    // The remembered API path is forgotten so that the preference for the new country applies.
    co_await store_->deleteKey(QStringLiteral("api_path"));
    _applyApiSettings();
    log_->add(QStringLiteral("страна вручную: ") +
              (code.isEmpty() ? QStringLiteral("авто") : code));
    notify();
    co_await _reconnectIfUp();
}

// The hardware id is optional: a missing provider, a failure or the 15 s limit all give none. The
// activation request itself has no time limit here. Only ApiException is caught. Other errors
// propagate without a log entry.
QCoro::Task<void> AppController::activate(QString code, std::optional<QString> replaceDeviceId) {
    auto& s = state_;
    s.lastError.reset();
    const QString formatted = formatCodeGroups(code);
    const QString name = defaultDeviceName();
    std::optional<QString> hwid;
    if (system_.deviceHwid) {
        try {
            hwid = co_await withTimeout(clock_, kHwidLimit, system_.deviceHwid());
        } catch (...) {
            hwid.reset();
        }
    }
    std::optional<Activation> answer;
    std::optional<ApiException> refused;
    try {
        answer = co_await api_->activate(formatted, name, hwid, QStringLiteral("windows"),
                                         replaceDeviceId);
    } catch (const ApiException& e) {
        refused = e;
    }
    if (refused) {
        _failed(QStringLiteral("activate"),
                refused->error() + QStringLiteral(": ") + refused->message());
        // device_limit is turned into DeviceLimitReached with the server's device list. A later
        // call can then name the device to replace through replaceDeviceId.
        if (refused->error() == QStringLiteral("device_limit")) {
            throw DeviceLimitReached(refused->message(), refused->devices());
        }
        throw *refused;
    }
    // State is set in memory before it is stored. A failed store write throws after the token is
    // already in memory.
    s.deviceToken = answer->deviceToken;
    s.deviceId = answer->deviceId;
    co_await _write(QStringLiteral("device_token"), answer->deviceToken);
    co_await _write(QStringLiteral("device_id"), answer->deviceId);
    s.account = AccountState{answer->account, {}};
    log_->add(QStringLiteral("вход по коду: устройство добавлено (") +
              apiPathName(api_->activePath()) + QStringLiteral(")"));
    // Timers start only after the sign-in is complete. activate returns only once the first
    // refresh has finished.
    s.phase = AppPhase::signedIn;
    notify();
    _startRefresh();
    _startWifiWatch();
    co_await refresh();
}

// Signed out means no effect. After the deletion the account is reloaded, so the device list shown
// is the server's. Errors from either call propagate.
QCoro::Task<void> AppController::removeDevice(QString id) {
    const auto token = state_.deviceToken;
    if (!token) {
        co_return;
    }
    co_await api_->deleteDevice(*token, id);
    auto account = co_await api_->account(*token);
    state_.account = std::move(account);
    notify();
}

QCoro::Task<PairCode> AppController::pairCode() {
    const auto token = state_.deviceToken;
    if (!token) {
        // Asking for a pairing code while signed out is a caller error, raised as StateException.
        throw StateException(QStringLiteral("не выполнен вход"));
    }
    auto code = co_await api_->pairCode(*token);
    log_->add(QStringLiteral("код «На телефон» получен"));
    co_return code;
}

// An unrecognized link, or any link while signed in, is only logged. Otherwise the code waits as
// pending, and a later link replaces an earlier one.
void AppController::openLink(const QString& link) {
    const auto code = codeFromScan(link);
    if (!code) {
        log_->add(QStringLiteral("ссылка не распознана"));
    } else if (state_.phase == AppPhase::signedIn) {
        log_->add(QStringLiteral("код из ссылки: вход уже выполнен"));
    } else {
        state_.pendingCode = code;
        notify();
    }
}

std::optional<QString> AppController::takePendingCode() {
    // Returns the pending code and clears it in one step, so each code is handed out once.
    return std::exchange(state_.pendingCode, std::nullopt);
}

}  // namespace nolvara
