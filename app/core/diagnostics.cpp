// What the screens ask for besides the connection: speed and leak tests, problem reports, the
// bot, autostart, uninstall, the interface language and the account facts.

#include "base/build_settings.h"
#include "core/app_controller.h"
#include "system/leak_test.h"

namespace nolvara {

namespace {

// Bot account passed to the Telegram opener.
constexpr const char* kBotName = "nolvara_vpn_bot";

// The label carries its own separator, so ", DNS " followed by the verdict name becomes one part
// of the log line.
QString verdictPart(const char* label, LeakVerdict verdict) {
    return QString::fromUtf8(label) + leakVerdictName(verdict);
}

// "Minimized" is shown only when autostart is enabled.
QString autostartWords(const Autostart& autostart) {
    if (autostart.enabled && autostart.minimized) {
        return QStringLiteral("включён, без окна");
    }
    return autostart.enabled ? QStringLiteral("включён") : QStringLiteral("выключен");
}

// Speeds are shown with one decimal, so 52.34 becomes "52.3". Latency and loss are shown with
// none. A dash stands for a missing transport or a missing latency.
QString speedLine(const std::optional<Transport>& transport, const SpeedResult& result) {
    const auto latency = result.ping.latency();
    return QStringLiteral("тест скорости (") +
           (transport ? transportName(*transport) : QStringLiteral("—")) +
           QStringLiteral("): загрузка ") + QString::number(result.download, 'f', 1) +
           QStringLiteral(", отдача ") + QString::number(result.upload, 'f', 1) +
           QStringLiteral(" Мбит/с, задержка ") +
           (latency ? QString::number(*latency, 'f', 0) : QStringLiteral("—")) +
           QStringLiteral(" мс, потери ") + QString::number(result.ping.loss(), 'f', 0) +
           QStringLiteral(" %");
}

}  // namespace

// --- the tests ------------------------------------------------------------------------------

std::optional<QString> AppController::leakCheckBlocked() const {
    // Returns the reason the check cannot run, or nullopt when it can. Only-apps mode blocks the
    // check only when its app list is not empty.
    if (state_.status != VpnStatus::connected || !node()) {
        return tx("Сначала подключите VPN", "Connect VPN first");
    }
    // In that mode the computer's own traffic does not use the VPN, so the tests would measure
    // the wrong connection.
    if (state_.onlyAppsMode && !state_.onlyApps.isEmpty()) {
        return tx("Недоступно в режиме «Только выбранные через VPN»",
                  "Not available in “Only selected through VPN” mode");
    }
    return std::nullopt;
}

// The speed test has the same preconditions as the leak check.
std::optional<QString> AppController::speedTestBlocked() const {
    return leakCheckBlocked();
}

// Returns nullopt when blocked or when no device token exists. Ping, download and upload run one
// after another. Each phase is announced with no value at its start, and download and upload then
// report their progress values. The result is logged, stored and announced.
QCoro::Task<std::optional<SpeedResult>> AppController::speedTest(SpeedPhaseCallback onPhase) {
    const auto token = state_.deviceToken;
    if (speedTestBlocked() || !token) {
        co_return std::nullopt;
    }
    auto report = [onPhase](SpeedPhase phase, std::optional<double> value) {
        if (onPhase) {
            onPhase(phase, value);
        }
    };
    SpeedResult result;
    report(SpeedPhase::latency, std::nullopt);
    result.ping = co_await api_->ping();
    report(SpeedPhase::download, std::nullopt);
    auto onDown = [report](double value) { report(SpeedPhase::download, value); };
    result.download = co_await api_->speedDown(*token, onDown);
    report(SpeedPhase::upload, std::nullopt);
    auto onUp = [report](double value) { report(SpeedPhase::upload, value); };
    result.upload = co_await api_->speedUp(*token, onUp);
    log_->add(speedLine(state_.transport, result));
    state_.speedResult = result;
    notify();
    co_return result;
}

// Needs a connection, a node and a sampler. The sample is taken against the node's host and judged
// by evaluateLeaks.
QCoro::Task<std::optional<LeakReport>> AppController::checkLeaks() {
    const auto current = node();
    if (leakCheckBlocked() || !current || !system_.leakSample) {
        co_return std::nullopt;
    }
    const LeakSample sample = co_await system_.leakSample(current->host);
    LeakReport report = evaluateLeaks(sample);
    log_->add(QStringLiteral("проверка утечек: ") + verdictPart("IP ", report.ip) +
              verdictPart(", DNS ", report.dns) + verdictPart(", IPv6 ", report.ipv6));
    co_return report;
}

// Without a provider an empty address is returned.
QCoro::Task<PublicAddress> AppController::publicAddress() {
    if (!system_.publicAddress) {
        co_return PublicAddress{};
    }
    const PublicAddress address = co_await system_.publicAddress();
    co_return address;
}

// --- problem reports ------------------------------------------------------------------------

ProblemReport AppController::draftReport(const QString& comment) const {
    // The protocol falls back from the live transport to the last one tried, and then to the
    // configured protocol. The error detail and the comment are scrubbed, and log_->text() is
    // already scrubbed. The log body is the comment line if there is one, then a
    // path/profile/status line, then the log.
    const auto& s = state_;
    ProblemReport report;
    report.platform = QStringLiteral("windows");
    report.appVersion = QString::fromLatin1(settings::kVersion) + QStringLiteral(" (") +
                        QString::number(settings::kBuildNumber) + QStringLiteral(")");
    if (s.transport) {
        report.protocol = transportName(*s.transport);
    } else if (s.lastTransport) {
        report.protocol = transportName(*s.lastTransport);
    } else {
        report.protocol = vpnProtocolName(effectiveProtocol());
    }
    report.stage = s.failStage.value_or(QString());
    report.error = AppLog::scrub(s.failDetail.value_or(QString()));
    report.country = country().value_or(QString());
    const auto current = node();
    report.node = current ? current->id : QString();

    QStringList lines;
    const QString trimmed = comment.trimmed();
    if (!trimmed.isEmpty()) {
        lines.append(QStringLiteral("Комментарий: ") + AppLog::scrub(trimmed));
    }
    const auto currentProfile = profile();
    lines.append(QStringLiteral("Путь к серверу: ") + apiPathName(api_->activePath()) +
                 QStringLiteral(", профиль: ") +
                 (currentProfile ? currentProfile->key : QStringLiteral("—")) +
                 QStringLiteral(", статус: ") + vpnStatusName(s.status));
    lines.append(log_->text());
    report.log = lines.join(QLatin1Char('\n'));
    return report;
}

QCoro::Task<void> AppController::sendReport(QString comment) {
    const ProblemReport report = draftReport(comment);
    // Without a device token an empty string is sent. The log line is written only after the call
    // returns.
    co_await api_->report(state_.deviceToken.value_or(QString()), report);
    log_->add(QStringLiteral("сообщение о проблеме отправлено"));
}

// --- the bot, autostart, uninstall -------------------------------------------------------------

QCoro::Task<bool> AppController::openBot(QString start) {
    // The start value gets the "s_app-" prefix. Without an opener the result is false, and the
    // failure is still logged.
    bool opened = false;
    if (system_.openTelegram) {
        opened = co_await system_.openTelegram(QString::fromLatin1(kBotName),
                                               QStringLiteral("s_app-") + start);
    }
    log_->add((opened ? QStringLiteral("бот: открыт (") : QStringLiteral("бот: не открылся (")) +
              start + QStringLiteral(")"));
    co_return opened;
}

// The stored state changes only after the system call returns, so a throwing call leaves it
// untouched.
QCoro::Task<void> AppController::setAutostart(Autostart autostart) {
    co_await system_.setAutostart(autostart);
    state_.autostartState = autostart;
    log_->add(QStringLiteral("автозапуск: ") + autostartWords(autostart));
    notify();
}

// A failure to remove autostart is logged and does not stop the uninstall.
QCoro::Task<bool> AppController::uninstall() {
    log_->add(QStringLiteral("удаление приложения"));
    if (state_.autostartState && state_.autostartState->enabled) {
        std::exception_ptr failure;
        try {
            co_await setAutostart(Autostart{});
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log_->add(QStringLiteral("автозапуск не снят: ") + kindName(failure));
        }
    }
    co_await disconnect();
    // No block may outlive the application.
    if (firewall_->supported()) {
        // Removes the block even in "always" mode, which disconnect would have kept. Without an
        // uninstaller the result is false.
        co_await _disableKillSwitch();
    }
    notify();
    const bool started = system_.startUninstall ? co_await system_.startUninstall() : false;
    co_return started;
}

// --- language -----------------------------------------------------------------------------------

QString AppController::_systemLanguage() const {
    // The look-up is case-insensitive, so "IW" gives "he". Codes that are not in the table are
    // returned exactly as reported.
    const QString code = system_._systemLanguage ? system_._systemLanguage() : QString();
    // Older systems still report some withdrawn ISO 639 codes.
    static const std::map<QString, QString> kCurrentForm = {
        {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("ji"), QStringLiteral("yi")},
        {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")}};
    const auto it = kCurrentForm.find(code.toLower());
    return it == kCurrentForm.end() ? code : it->second;
}

// --- account facts ------------------------------------------------------------------------------

std::optional<QDateTime> AppController::_endDate() const {
    // The account's paid-until date takes precedence over the one in the settings.
    if (state_.account && state_.account->account.paidUntil) {
        return state_.account->account.paidUntil;
    }
    if (state_.config && state_.config->paidUntil) {
        return state_.config->paidUntil;
    }
    return std::nullopt;
}

// Without an end date the account never counts as expired; it expires at the end instant itself.
bool AppController::expired() const {
    const auto end = _endDate();
    return end && clock_.now() >= *end;
}

bool AppController::suspended() const {
    return state_.account && state_.account->account.status == QStringLiteral("suspended");
}

bool AppController::trial() const {
    return state_.account && state_.account->account.trafficLimit.has_value();
}

// Whole days are truncated, so 36 hours left gives 1. A value is given only when less than 7 days
// remain and the end has not passed.
std::optional<int> AppController::expiresInDays() const {
    const auto end = _endDate();
    if (!end || expired()) {
        return std::nullopt;
    }
    const qint64 days = clock_.now().secsTo(*end) / (24 * 60 * 60);
    if (days >= 7) {
        return std::nullopt;
    }
    return static_cast<int>(days);
}

// Low means at least 80 % used; without an account or a share it is false.
bool AppController::trafficLow() const {
    if (!state_.account) {
        return false;
    }
    const auto share = state_.account->account.trafficShare();
    return share && *share >= 0.8;
}

}  // namespace nolvara
