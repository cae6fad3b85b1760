/*
 * Implements the controller's start-up, settings plumbing and sign-out. init reads every persisted
 * setting from the secure store into state_, one key after another. It drops malformed entries or
 * falls back to defaults, then applies the language and API settings. Next it handles the launch
 * link, the engine's current status, the start-up kill switch and autostart. When signed in, it
 * finally starts the refresh and Wi-Fi timers. Booleans are stored as "true"/"false" text and
 * lists or maps as JSON. The operations shown end with notify(), which also frees timers retired
 * by _replaceTimer. _clear undoes a sign-in: it stops timers and the tunnel, bumps the generation
 * and deletes the credentials.
 */
#include "core/app_controller.h"

#include <QUrl>

#include "system/codes.h"

namespace nolvara {

namespace {

// Booleans are stored as these exact texts, and init compares against them. An absent or
// unexpected value takes the key's default: a check of == kTrue defaults to off, a check of !=
// kFalse defaults to on.
const QString kTrue = QStringLiteral("true");
const QString kFalse = QStringLiteral("false");

QString boolText(bool value) {
    return value ? kTrue : kFalse;
}

// Maps of the store are read whole: one entry of the wrong shape empties the map.
std::map<QString, QStringList> parseServerIps(const std::optional<QString>& text) {
    std::map<QString, QStringList> result;
    try {
        // Absent text parses as an empty object and so yields an empty map. For example
        // {"n1":["a"],"n2":[5]} yields {} because of the number, not a map holding n1 alone.
        const Json doc = parseJson(text.value_or(QStringLiteral("{}")).toUtf8());
        if (!doc.is_object()) {
            return {};
        }
        for (const auto& [key, value] : doc.items()) {
            if (!value.is_array()) {
                return {};
            }
            QStringList list;
            for (const auto& element : value) {
                if (!element.is_string()) {
                    return {};
                }
                list.append(QString::fromStdString(element.get<std::string>()));
            }
            result[QString::fromStdString(key)] = list;
        }
    } catch (...) {
        return {};
    }
    return result;
}

// Uses the same all-or-nothing parse for the stored back-off. Each value must be an object with an
// integer "fails" and a string "until" that parseIsoDate accepts. One entry failing any check
// discards every entry.
std::map<QString, TransportBackoff> parseBackoff(const std::optional<QString>& text) {
    std::map<QString, TransportBackoff> result;
    try {
        const Json doc = parseJson(text.value_or(QStringLiteral("{}")).toUtf8());
        if (!doc.is_object()) {
            return {};
        }
        for (const auto& [key, value] : doc.items()) {
            if (!value.is_object() || !value.contains("fails") || !value.contains("until") ||
                !value["fails"].is_number_integer() || !value["until"].is_string()) {
                return {};
            }
            const auto until =
                parseIsoDate(QString::fromStdString(value["until"].get<std::string>()));
            if (!until) {
                return {};
            }
            result[QString::fromStdString(key)] =
                TransportBackoff{static_cast<int>(value["fails"].get<qint64>()), *until};
        }
    } catch (...) {
        return {};
    }
    return result;
}

}  // namespace

// The whole lowercased code is matched against the list, so "RU" gives ru. A code with a region
// suffix, such as "ru-RU", is not in the list and gives en.
Lang langForSystem(const QString& code) {
    static const QStringList kRussianReaders = {
        QStringLiteral("ru"), QStringLiteral("uk"), QStringLiteral("be"), QStringLiteral("kk"),
        QStringLiteral("ky"), QStringLiteral("tg"), QStringLiteral("hy"), QStringLiteral("az"),
        QStringLiteral("uz"), QStringLiteral("tk")};
    return kRussianReaders.contains(code.toLower()) ? Lang::ru : Lang::en;
}

AppController::AppController(Clock& clock, Collaborators collaborators, QObject* parent)
    : QObject(parent),
      clock_(clock),
      api_(std::move(collaborators.api)),
      store_(std::move(collaborators.store)),
      engine_(std::move(collaborators.engine)),
      firewall_(std::move(collaborators.firewall)),
      system_(std::move(collaborators.system)),
      log_(std::move(collaborators.log)),
      demo_(collaborators.demo),
      xhttpServer_(std::move(collaborators.xhttpServer)),
      apiBaseUrl_(std::move(collaborators.apiBaseUrl)) {
    // Without a supplied log, a default AppLog is built on the same clock. From here on log_ is
    // never null, which _failed, _detach and init rely on.
    if (!log_) {
        log_ = std::make_unique<AppLog>(clock_);
    }
    // All engine status changes go through _onEngine. The controller is the connection's context,
    // so the lambda never runs after the controller is destroyed.
    QObject::connect(engine_.get(), &VpnEngine::statusChanged, this,
                     [this](VpnStatus status) { _onEngine(status); });
}

AppController::~AppController() {
    // Timers first: none may call into a half-destroyed controller.
    refreshTimer_.reset();
    accountRetryTimer_.reset();
    reconnectTimer_.reset();
    healthTimer_.reset();
    wifiTimer_.reset();
    // Members are destroyed in reverse declaration order, so state_ and log_ go before engine_.
    // Cutting the signal here keeps an engine that emits while being torn down from reaching
    // _onEngine.
    QObject::disconnect(engine_.get(), nullptr, this, nullptr);
}

void AppController::notify() {
    // Timers retired by _replaceTimer during an earlier call are freed here, before observers are
    // told to re-read state.
    retiredTimers_.clear();
    Q_EMIT changed();
}

void AppController::_emit(AppEvent value) {
    Q_EMIT appEvent(value);
}

void AppController::_failed(const QString& stage, const QString& detail) {
    // Only records and logs the failure; the caller decides when to notify.
    state_.failStage = stage;
    state_.failDetail = detail;
    log_->add(QStringLiteral("ошибка (") + stage + QStringLiteral("): ") + detail);
}

void AppController::_detach(QCoro::Task<void> task) {
    // Failures escaping the task are logged with their kind and description and never reach the
    // caller. Tasks that must stay silent use startDetached directly, as init does for
    // auto-connect.
    startDetached(std::move(task), [this](std::exception_ptr error) {
        log_->add(QStringLiteral("ошибка: ") + kindName(error) + QStringLiteral(": ") +
                  describe(error));
    });
}

void AppController::_replaceTimer(std::unique_ptr<Timer>& slot, std::unique_ptr<Timer> timer) {
    // The old timer may be the one whose callback is running right now: keep it alive until the
    // next notify instead of destroying it under its own feet.
    if (slot) {
        slot->cancel();
        retiredTimers_.push_back(std::move(slot));
    }
    // Passing nullptr retires the current timer and leaves the slot empty, as _clear does for
    // reconnectTimer_.
    slot = std::move(timer);
}

QCoro::Task<void> AppController::_write(QString key, QString value) {
    co_await store_->write(std::move(key), std::move(value));
}

QCoro::Task<void> AppController::_writeBool(QString key, bool value) {
    co_await store_->write(std::move(key), boolText(value));
}

QCoro::Task<QStringList> AppController::_readList(QString key) {
    const auto text = co_await store_->read(std::move(key));
    // An absent key gives an empty list. Invalid JSON, a non-array, or a single non-string element
    // also gives an empty list, never a partial one.
    if (!text) {
        co_return QStringList{};
    }
    QStringList result;
    try {
        const Json doc = parseJson(text->toUtf8());
        if (!doc.is_array()) {
            co_return QStringList{};
        }
        for (const auto& element : doc) {
            if (!element.is_string()) {
                co_return QStringList{};
            }
            result.append(QString::fromStdString(element.get<std::string>()));
        }
    } catch (...) {
        co_return QStringList{};
    }
    co_return result;
}

void AppController::_applyLanguage() {
    // Only the exact codes "ru" and "en" pin a language. Any other stored value, including the
    // empty default, follows the system language through langForSystem.
    if (state_.language == QStringLiteral("ru")) {
        setCurrentLang(Lang::ru);
    } else if (state_.language == QStringLiteral("en")) {
        setCurrentLang(Lang::en);
    } else {
        setCurrentLang(langForSystem(_systemLanguage()));
    }
}

QCoro::Task<void> AppController::setLanguage(QString code) {
    state_.language = code;
    // The code is stored as given, so storing anything but "ru" or "en" returns the app to
    // following the system language.
    co_await _write(QStringLiteral("language"), code);
    _applyLanguage();
    notify();
}

QCoro::Task<void> AppController::init() {
    auto& s = state_;
    // Each read is awaited in turn. The phase stays loading until every setting, the config and
    // the country are in place.
    s.deviceToken = co_await store_->read(QStringLiteral("device_token"));
    s.deviceId = co_await store_->read(QStringLiteral("device_id"));
    // A private key left by an earlier tunnel is deleted whenever one is found, and nothing here
    // loads it.
    if (co_await store_->read(QStringLiteral("wg_private_key"))) {
        // A failed clean-up of the earlier tunnel's key must not stop the start.
        try {
            co_await store_->deleteKey(QStringLiteral("wg_private_key"));
        } catch (...) {
        }
    }
    s.nodeId = co_await store_->read(QStringLiteral("node_id"));
    s.protocol =
        parseVpnProtocol((co_await store_->read(QStringLiteral("protocol"))).value_or(QString()));
    // For example, an absent auto_connect reads as false, while an absent split_profile reads as
    // true.
    s.autoConnect = co_await store_->read(QStringLiteral("auto_connect")) == kTrue;
    s.countryOverride =
        (co_await store_->read(QStringLiteral("country_override"))).value_or(QString());
    s.useProfile = co_await store_->read(QStringLiteral("split_profile")) != kFalse;
    s.domains = co_await _readList(QStringLiteral("split_domains"));
    s.ips = co_await _readList(QStringLiteral("split_ips"));
    s.apps = co_await _readList(QStringLiteral("split_apps"));
    // Without firewall support the kill switch is off whatever the store says, and the stored
    // value is left untouched.
    if (firewall_->supported()) {
        s.killSwitch = co_await store_->read(QStringLiteral("kill_switch")) != kFalse;
    } else {
        s.killSwitch = false;
    }
    s.killSwitchAlways = co_await store_->read(QStringLiteral("kill_switch_always")) == kTrue;
    s.lanAccess = co_await store_->read(QStringLiteral("lan_access")) != kFalse;
    s.onlyAppsMode = co_await store_->read(QStringLiteral("only_apps_mode")) == kTrue;
    s.onlyApps = co_await _readList(QStringLiteral("only_apps"));
    s.autoUpdate = co_await store_->read(QStringLiteral("auto_update")) != kFalse;
    s.trustedWifi = co_await _readList(QStringLiteral("trusted_wifi"));
    s.wifiAutoConnect = co_await store_->read(QStringLiteral("wifi_auto_connect")) == kTrue;
    s.wifiTrustedOff = co_await store_->read(QStringLiteral("wifi_trusted_off")) == kTrue;
    s.language = (co_await store_->read(QStringLiteral("language"))).value_or(QString());
    _applyLanguage();
    s.serverIps = parseServerIps(co_await store_->read(QStringLiteral("server_ips")));
    s.backoff = parseBackoff(co_await store_->read(QStringLiteral("transport_backoff")));

    // A config that throws while parsing is dropped from state and also deleted from the store, so
    // later starts do not parse it again. A failure of that deletion is ignored.
    if (const auto text = co_await store_->read(QStringLiteral("config"))) {
        bool broken = false;
        try {
            s.config = VpnConfig::fromJsonText(text->toUtf8());
        } catch (...) {
            broken = true;
        }
        if (broken) {
            s.config.reset();
            try {
                co_await store_->deleteKey(QStringLiteral("config"));
            } catch (...) {
            }
        }
    }

    // Awaited before the start-up log line, because that line reports country() and profile().
    co_await _detectCountry();

    // An empty stored address is treated like an absent one and leaves the client's fallback
    // unset.
    if (const auto ip = co_await store_->read(QStringLiteral("api_ip")); ip && !ip->isEmpty()) {
        api_->setFallbackIp(*ip);
    }
    if (const auto path = co_await store_->read(QStringLiteral("api_path"))) {
        api_->setPreferredPath(parseApiPath(*path));
    }

    const auto currentProfile = profile();
    log_->add(QStringLiteral("запуск: ") + QString::fromLatin1(kAppVersion) + QStringLiteral(" (") +
              QString::number(kAppBuild) + QStringLiteral("), windows") +
              QStringLiteral(", страна ") + country().value_or(QStringLiteral("не определена")) +
              QStringLiteral(", профиль ") +
              (currentProfile ? currentProfile->key : QStringLiteral("—")));

    // Only the presence of a device token decides the phase; the account is loaded later by
    // refresh.
    s.phase = s.deviceToken ? AppPhase::signedIn : AppPhase::signedOut;
    notify();

    if (system_.initialLink) {
        std::optional<QString> link;
        std::exception_ptr failure;
        try {
            // The launch link is awaited for at most 15 seconds. A time-out or error is logged by
            // its kind and skipped, and an empty result opens nothing.
            link = co_await withTimeout(clock_, std::chrono::seconds(15), system_.initialLink());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log_->add(QStringLiteral("ссылка при запуске не прочитана: ") + kindName(failure));
        } else if (link) {
            openLink(*link);
        }
    }

    // An engine already connected when init runs gets the same handling as a status change to
    // connected.
    if (engine_->status() == VpnStatus::connected) {
        _onEngine(VpnStatus::connected);
    }

    // Runs after the engine check, so the start-up kill-switch logic sees the connection state
    // just applied.
    co_await _startupKillSwitch();

    if (system_.autostart) {
        std::exception_ptr failure;
        try {
            // autostartState stays unset when the query fails or times out; only the kind of
            // failure is logged.
            s.autostartState =
                co_await withTimeout(clock_, std::chrono::seconds(15), system_.autostart());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log_->add(QStringLiteral("автозапуск: ") + kindName(failure));
        }
    }

    if (s.phase == AppPhase::signedIn) {
        _startRefresh();
        _startWifiWatch();
        // A single refresh run is shared. _autoConnect receives it, and the detached task below
        // awaits the same run only to log what escapes it.
        auto first = Shared<void>::run(refresh());
        if (s.autoConnect) {
            // Its failures are reported by connect itself.
            startDetached(_autoConnect(first), [](std::exception_ptr) {});
        }
        // The refresh absorbs its own failures; what escapes it is logged.
        _detach([](Shared<void> run) -> QCoro::Task<void> { co_await run; }(first));
    }
}

void AppController::setAutoConnect(bool on) {
    // State changes and observers are notified at once. The store write runs detached and its
    // failure is only logged, so state and store can disagree until the next write.
    state_.autoConnect = on;
    _detach(_writeBool(QStringLiteral("auto_connect"), on));
    notify();
}

QCoro::Task<void> AppController::quit() {
    log_->add(QStringLiteral("выход из приложения"));
    // Quitting only disconnects; the sign-in and stored settings are kept.
    co_await disconnect();
}

QCoro::Task<void> AppController::signOut() {
    // Disconnects before the server is told, so the tunnel is down before the credentials go. Only
    // ApiException is absorbed here; any other exception skips _clear and the local sign-out.
    co_await disconnect();
    if (const auto token = state_.deviceToken) {
        try {
            co_await api_->deleteDevice(*token, QStringLiteral("self"));
        } catch (const ApiException&) {
            // Offline or already removed: the local sign-out goes ahead.
        }
    }
    co_await _clear();
    notify();
}

QCoro::Task<void> AppController::_clear() {
    // Timers are stopped first so that no refresh, retry or Wi-Fi check fires while credentials
    // are being removed.
    refreshTimer_.reset();
    wifiTimer_.reset();
    accountRetryTimer_.reset();
    _replaceTimer(reconnectTimer_, nullptr);
    state_.userStopped = true;
    // Bumping the generation tells operations still in flight, such as a pending _settleBlock,
    // that a newer operation took over.
    ++state_.generation;
    _watchHealth(false);
    if (state_.status != VpnStatus::disconnected) {
        co_await engine_->stop();
    }
    std::exception_ptr failure;
    try {
        // A failure to forget the tunnel settings is logged, not thrown, so the kill switch and
        // credentials are still cleared.
        co_await engine_->forget();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log_->add(QStringLiteral("настройки туннеля не стёрты: ") + kindName(failure));
    }
    if (firewall_->supported()) {
        co_await _disableKillSwitch();
    }
    // Only the sign-in credentials and config are deleted. Settings such as protocol, split lists
    // and language stay in the store and in state.
    co_await store_->deleteKey(QStringLiteral("device_token"));
    co_await store_->deleteKey(QStringLiteral("device_id"));
    co_await store_->deleteKey(QStringLiteral("wg_private_key"));
    co_await store_->deleteKey(QStringLiteral("config"));
    auto& s = state_;
    s.deviceToken.reset();
    s.deviceId.reset();
    s.config.reset();
    s.account.reset();
    s.accessMessage.reset();
    s.serverUnreachable = false;
    s.updateCheck.reset();
    s.status = VpnStatus::disconnected;
    s.connectStep.reset();
    s.transport.reset();
    s.connectedSince.reset();
    s.phase = AppPhase::signedOut;
}

}  // namespace nolvara
