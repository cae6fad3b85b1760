// What bypasses the tunnel: the user's lists merged with the country profile's.

#include "core/app_controller.h"
#include "system/domains.h"

namespace nolvara {

namespace {

// Serializes the list as a JSON array of strings. This is the stored text form of every list that
// setSplit, setOnlyApps and setTrustedWifi persist.
QString jsonList(const QStringList& list) {
    Json array = Json::array();
    for (const auto& item : list) {
        array.push_back(item.toStdString());
    }
    return QString::fromStdString(array.dump());
}

}  // namespace

std::optional<CountryProfile> AppController::profile() const {
    if (!state_.config) {
        return std::nullopt;
    }
    // Absent without a config; otherwise the config chooses by country(), which may itself be
    // absent.
    return state_.config->profileFor(country());
}

bool AppController::profilePinned() const {
    // A pinned name that matches none of the config's profiles counts as not pinned.
    return state_.config && state_.config->profile &&
           state_.config->findProfile(*state_.config->profile).has_value();
}

bool AppController::onlyAppsActive() const {
    // An empty list disables the mode in effect even when the mode flag is on.
    return state_.onlyAppsMode && !state_.onlyApps.isEmpty();
}

// User domains are converted with domainToAscii before use. The profile's lists come first and are
// combined with the user's through operator+. With useProfile off, or with no profile for the
// country, only the user lists apply.
SplitTunnel AppController::split() const {
    SplitTunnel user;
    for (const auto& domain : state_.domains) {
        user.domains.append(domainToAscii(domain));
    }
    user.ips = state_.ips;
    user.apps = state_.apps;
    const auto current = profile();
    if (!state_.useProfile || !current) {
        return user;
    }
    return SplitTunnel{current->domains, current->ips, current->apps} + user;
}

QCoro::Task<void> AppController::setSplit(std::optional<bool> useProfile,
                                          std::optional<QStringList> domains,
                                          std::optional<QStringList> ips,
                                          std::optional<QStringList> apps) {
    // Each given field is set in memory and then persisted, and absent fields stay untouched.
    // notify and the reconnect run once after all writes, so changing three lists reconnects only
    // once. A failing write stops the call before the later fields and before notify.
    if (useProfile) {
        state_.useProfile = *useProfile;
        co_await _writeBool(QStringLiteral("split_profile"), *useProfile);
    }
    if (domains) {
        state_.domains = *domains;
        co_await _write(QStringLiteral("split_domains"), jsonList(*domains));
    }
    if (ips) {
        state_.ips = *ips;
        co_await _write(QStringLiteral("split_ips"), jsonList(*ips));
    }
    if (apps) {
        state_.apps = *apps;
        co_await _write(QStringLiteral("split_apps"), jsonList(*apps));
    }
    notify();
    co_await _reconnectIfUp();
}

QCoro::Task<void> AppController::setOnlyApps(std::optional<bool> mode,
                                             std::optional<QStringList> apps) {
    if (mode) {
        state_.onlyAppsMode = *mode;
        co_await _writeBool(QStringLiteral("only_apps_mode"), *mode);
    }
    if (apps) {
        state_.onlyApps = *apps;
        co_await _write(QStringLiteral("only_apps"), jsonList(*apps));
    }
    notify();
    co_await _reconnectIfUp();
}

// The rules are re-applied at once, so adding the current network takes effect without waiting for
// a network change.
QCoro::Task<void> AppController::setTrustedWifi(QStringList names) {
    state_.trustedWifi = names;
    co_await _write(QStringLiteral("trusted_wifi"), jsonList(names));
    notify();
    co_await _applyWifi();
}

}  // namespace nolvara
